// The records that key the cuDNN caches (convolution parameters and the graph
// path's fused key), the dtype mapping and the failure texts.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "cuda/cudnn_fused_key.h"
#include "cuda/cudnn_utils.h"

namespace {

using namespace zolvane::cuda::cudnn;

// Checks the records that key the cuDNN caches, where equality and hash go by raw bytes, so an
// uncleared byte or a forgotten setting would split or merge entries. Records are built twice, or
// with one setting changed, and compared. Further tests cover the dtype mapping and the texts
// produced from a record. The tensors live on the CPU, and those for the fused key are cut from
// one storage so that their offsets control their alignments.
ConvolutionParams make_params(const at::Tensor& input, const at::Tensor& weight, bool allow_tf32 = true,
                              at::MemoryFormat format = at::MemoryFormat::Contiguous) {
  ConvolutionParams params;
  std::memset(&params, 0x5A, sizeof(params));  // garbage the fill must clear
  setConvolutionParams(&params, input, weight, {1, 1}, {2, 1}, {1, 3}, 2, false, allow_tf32, format);
  return params;
}

TEST(ConvolutionParams, FilledRecordsAreByteEqualAndHashAlike) {
  const auto input = at::zeros({2, 8, 16, 16});
  // With two groups, the 8 input channels leave 8 / 2 = 4 channels per group, the second weight
  // dimension.
  const auto weight = at::zeros({4, 4, 3, 3});
  const auto a = make_params(input, weight);
  const auto b = make_params(input, weight);
  EXPECT_TRUE(ParamsEqual<ConvolutionParams>()(a, b));
  EXPECT_EQ(ParamsHash<ConvolutionParams>()(a), ParamsHash<ConvolutionParams>()(b));
  EXPECT_EQ(a.input_dim, 4);
  // A 4-D input leaves index 4 unused. It must read zero and not the 0x5A fill, or two records of
  // the same layer could differ in entries that mean nothing.
  EXPECT_EQ(a.input_size[4], 0);
  EXPECT_EQ(a.weight_size[4], 0);
  EXPECT_EQ(a.stride[0], 2);
  EXPECT_EQ(a.padding[2], 0);
  EXPECT_EQ(a.dilation[1], 3);

  // The tf32 setting belongs to the key, so a plan chosen with it allowed is not reused when it is
  // forbidden.
  const auto other_tf32 = make_params(input, weight, false);
  EXPECT_FALSE(ParamsEqual<ConvolutionParams>()(a, other_tf32));
  const auto other_shape = make_params(at::zeros({2, 8, 16, 15}), weight);
  EXPECT_FALSE(ParamsEqual<ConvolutionParams>()(a, other_shape));
}

TEST(ConvolutionParams, HashIsFnv1aOverTheBytes) {
  // Known 32-bit FNV-1a values.
  EXPECT_EQ(fnv1a_hash("", 0), 0x811C9DC5u);
  EXPECT_EQ(fnv1a_hash("a", 1), 0xE40C292Cu);
  EXPECT_EQ(fnv1a_hash("foobar", 6), 0xBF9CF968u);
  const auto params = make_params(at::zeros({1, 2, 3, 4}), at::zeros({2, 2, 1, 1}));
  // The hash covers the whole record including any padding, which is why the fill has to clear all
  // of it.
  EXPECT_EQ(ParamsHash<ConvolutionParams>()(params), fnv1a_hash(&params, sizeof(params)));
}

TEST(ConvolutionParams, CudnnDataTypes) {
  const std::vector<std::pair<at::ScalarType, cudnnDataType_t>> supported = {
      {at::kChar, CUDNN_DATA_INT8},     {at::kQInt8, CUDNN_DATA_INT8}, {at::kFloat, CUDNN_DATA_FLOAT},
      {at::kDouble, CUDNN_DATA_DOUBLE}, {at::kHalf, CUDNN_DATA_HALF},  {at::kBFloat16, CUDNN_DATA_BFLOAT16},
      {at::kInt, CUDNN_DATA_INT32},     {at::kByte, CUDNN_DATA_UINT8},
  };
  for (const auto& [dtype, expected] : supported) {
    EXPECT_EQ(getCudnnDataTypeFromScalarType(dtype), expected) << c10::toString(dtype);
  }
  for (const auto dtype : {at::kBool, at::kShort, at::kLong, at::kComplexFloat, at::kQUInt8, at::kFloat8_e4m3fn}) {
    try {
      getCudnnDataTypeFromScalarType(dtype);
      FAIL() << "no error for " << c10::toString(dtype);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("getCudnnDataTypeFromScalarType() not supported for ") + c10::toString(dtype));
    }
  }
}

TEST(ConvolutionParams, PrintShowsThreeSpatialEntries) {
  std::ostringstream ss;
  ss << make_params(at::zeros({2, 8, 16, 16}), at::zeros({4, 4, 3, 3}), false);
  EXPECT_EQ(ss.str(),
            "ConvolutionParams \n"
            "    padding = [1, 1, 0]\n"
            "    stride = [2, 1, 0]\n"
            "    dilation = [1, 3, 0]\n"
            "    groups = 2\n"
            "    deterministic = false\n"
            "    allow_tf32 = false\n");
}

TEST(ConvolutionParams, ReproScriptRebuildsTheLayer) {
  ConvolutionParams params;
  const auto input = at::zeros({2, 8, 16, 16}, at::kHalf);
  const auto weight = at::zeros({4, 4, 3, 3}, at::kHalf);
  setConvolutionParams(&params, input, weight, {1, 1}, {1, 1}, {1, 1}, 2, true, false,
                       at::MemoryFormat::ChannelsLast);
  const std::string text = repro_from_args(params);
  // Asking for a newline on both sides makes this match whole lines, so extra text at either end
  // of a line is noticed.
  const auto has_line = [&](const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_EQ(text.rfind("You can try to repro this exception using the following code snippet. If that doesn't "
                       "trigger the error, please include your original repro script when reporting this issue.\n\n"
                       "import torch\n",
                       0),
            0u);
  EXPECT_TRUE(has_line("torch.backends.cudnn.deterministic = True"));
  EXPECT_TRUE(has_line("torch.backends.cudnn.allow_tf32 = False"));
  EXPECT_TRUE(has_line("data = torch.randn([2, 8, 16, 16], dtype=torch.half, device='cuda', requires_grad=True)"
                       ".to(memory_format=torch.channels_last)"));
  // The channel counts come from the tensors: 8 is the input's second size and 4 the weight's
  // first. The kernel size is the weight's remaining spatial sizes.
  EXPECT_TRUE(has_line("net = torch.nn.Conv2d(8, 4, kernel_size=[3, 3], padding=[1, 1], stride=[1, 1], "
                       "dilation=[1, 1], groups=2)"));
  EXPECT_TRUE(has_line("net = net.cuda().half().to(memory_format=torch.channels_last)"));
  EXPECT_NE(text.find("out = net(data)\nout.backward(torch.randn_like(out))\ntorch.cuda.synchronize()\n\n"),
            std::string::npos);

  // 3-D, bfloat16 (no name in the script), contiguous.
  setConvolutionParams(&params, at::zeros({1, 2, 4, 5, 6}, at::kBFloat16), at::zeros({3, 2, 1, 2, 3}, at::kBFloat16),
                       {0, 1, 0}, {1, 2, 1}, {1, 1, 2}, 1, false, true, at::MemoryFormat::Contiguous);
  const std::string text3d = repro_from_args(params);
  EXPECT_NE(text3d.find("\ndata = torch.randn([1, 2, 4, 5, 6], dtype=torch.unsupported, device='cuda', "
                        "requires_grad=True)\n"),
            std::string::npos);
  // The contiguous format adds no memory_format conversion to the data or net line, and the five
  // input dimensions select Conv3d.
  EXPECT_NE(text3d.find("\nnet = torch.nn.Conv3d(2, 3, kernel_size=[1, 2, 3], padding=[0, 1, 0], stride=[1, 2, 1], "
                        "dilation=[1, 1, 2], groups=1)\nnet = net.cuda().unsupported()\n"),
            std::string::npos);
}

TEST(ConvolutionParams, RefusesRanksTheRecordCannotHold) {
  ConvolutionParams params;
  // Six dimensions mean four spatial ones, one more than the three the record prints, so the call
  // has to raise instead of filling entries that do not exist.
  EXPECT_THROW(setConvolutionParams(&params, at::zeros({1, 1, 1, 1, 1, 1}), at::zeros({1, 1, 1, 1, 1, 1}),
                                    {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, 1, false, false,
                                    at::MemoryFormat::Contiguous),
               c10::Error);
}

// --- graph path key -----------------------------------------------------------

struct FusedCall {
  // Members are initialised in declaration order, so the storage must come before its views. The
  // elements are 4-byte floats, which puts x, w, y and b at byte offsets 0, 4096, 6144 and 10240.
  // All are multiples of 32, so each view is as aligned as the key can record when the storage
  // itself is.
  at::Tensor storage = at::zeros({4096});
  at::Tensor x = storage.narrow(0, 0, 2 * 4 * 8 * 8).view({2, 4, 8, 8});
  at::Tensor w = storage.narrow(0, 1024, 6 * 4 * 9).view({6, 4, 3, 3});
  at::Tensor y = storage.narrow(0, 1536, 2 * 6 * 64).view({2, 6, 8, 8});
  at::Tensor z = y;
  at::Tensor b = storage.narrow(0, 2560, 6).view({1, 6, 1, 1});
  float alpha = 1.0f;
  cudnnPointwiseMode_t act = CUDNN_POINTWISE_RELU_FWD;
  bool with_bias = true;
  bool allow_tf32 = true;

  CacheKeyFusedWrapper key() const {
    return CacheKeyFusedWrapper(y, x, w, z, b, alpha, {1, 1}, {1, 1}, {1, 1}, 1, false, allow_tf32, act, with_bias);
  }
};

// Each expectation of equality also checks the hashes. Unequal keys are not compared by hash,
// because collisions between them are allowed.
bool same_key(const CacheKeyFusedWrapper& a, const CacheKeyFusedWrapper& b) {
  const bool equal = a == b;
  if (equal) {
    EXPECT_EQ(ParamsWrapperHash<CacheKeyFusedWrapper>()(a), ParamsWrapperHash<CacheKeyFusedWrapper>()(b));
  }
  return equal;
}

TEST(FusedKey, BuiltTwiceIsByteIdentical) {
  FusedCall call;
  EXPECT_TRUE(same_key(call.key(), call.key()));
  EXPECT_EQ(call.key().pod.params.dataType, CUDNN_DATA_FLOAT);
  // The 4 is the channel count of x, although y is passed first; mixing up the two would give 6.
  EXPECT_EQ(call.key().pod.params.input_size[1], 4);
}

TEST(FusedKey, AlphaComparesByBitPattern) {
  FusedCall zero, negative_zero, nan_a, nan_b;
  zero.alpha = 0.0f;
  negative_zero.alpha = -0.0f;
  // As floats the two zeros compare equal, but their sign bits differ, so they get separate
  // entries.
  EXPECT_FALSE(same_key(zero.key(), negative_zero.key()));
  nan_a.alpha = std::numeric_limits<float>::quiet_NaN();
  nan_b.alpha = std::numeric_limits<float>::quiet_NaN();
  // A float comparison would call NaN unequal to itself, and such a key could never hit the cache.
  // Identical bits make it match.
  EXPECT_TRUE(same_key(nan_a.key(), nan_b.key()));
}

TEST(FusedKey, FusionSettingsAndAlignmentsSeparateKeys) {
  const FusedCall base;
  FusedCall other_act, no_bias, no_tf32, offset_output, other_output_shape;
  other_act.act = CUDNN_POINTWISE_IDENTITY;
  no_bias.with_bias = false;
  no_tf32.allow_tf32 = false;
  // Element 1540 is byte 6160 = 16 * 385, not a multiple of 32. The member z was copied from the
  // earlier y and keeps the old alignment, so y alone separates this key.
  offset_output.y = base.storage.narrow(0, 1540, 2 * 6 * 64).view({2, 6, 8, 8});  // 16-byte aligned
  for (const auto* call : {&other_act, &no_bias, &no_tf32, &offset_output}) {
    EXPECT_FALSE(same_key(base.key(), call->key()));
  }
  // The output's shape is not part of the key, only its alignment.
  other_output_shape.y = base.storage.narrow(0, 1536, 2 * 6 * 64).view({2, 6, 4, 16});
  // Both shapes hold 768 elements at the same offset, so the alignment is unchanged and the keys
  // must match.
  EXPECT_TRUE(same_key(base.key(), other_output_shape.key()));
}

TEST(FusedKey, AlignmentIsTheLargestPowerOfTwoUpTo32) {
  const auto storage = at::zeros({64}, at::kByte);
  // The cases below add offsets to this base, so their expected values hold only if it is itself
  // aligned to 32 bytes.
  ASSERT_EQ(getAlignment(storage), 32);  // the CPU allocator aligns to 64 bytes
  // The expected value is the lowest set bit of the offset, up to 32: 12 = 8 + 4 gives 4, and 48 =
  // 32 + 16 gives 16.
  const std::vector<std::pair<int64_t, int>> cases = {{1, 1}, {2, 2}, {6, 2}, {4, 4}, {12, 4}, {8, 8},
                                                      {16, 16}, {48, 16}, {32, 32}};
  for (const auto& [offset, expected] : cases) {
    EXPECT_EQ(getAlignment(storage.narrow(0, offset, 1)), expected) << "offset " << offset;
  }
}

}  // namespace
