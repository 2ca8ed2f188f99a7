// Eligibility of the cuDNN attention path, against a given device capability and
// cuDNN version (no device needed).
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <string>
#include <vector>

#include "capture_warnings.h"
#include "cuda/cudnn_sdpa.h"

namespace {

using zolvane::cuda::detail::CudnnAttentionEnvironment;
using zolvane::cuda::detail::cudnn_attention_eligible;
using zolvane::cuda::detail::sdp_params;
using zolvane::testing::CapturedWarnings;

// Decides, for given query, key and value tensors, whether the cuDNN attention path may be taken,
// with the device capability and library version passed in as a plain record instead of being read
// from hardware. The tensors come from at::empty and their contents are never filled, so only
// properties such as dtype, sizes, strides and the requires-grad flag can drive the outcome. A
// table covers versions, shapes and dtypes; separate tests cover tensors cut from shared buffers,
// the debug warnings and grad mode. The last test checks the version range helper by itself.
constexpr CudnnAttentionEnvironment kSm80Cudnn9{8, 0, 90100};
// 8907 is 8.9.7 as 8 * 1000 + 9 * 100 + 7. The 9.x number above has five digits, so plain integer
// comparison still orders the versions correctly.
constexpr CudnnAttentionEnvironment kSm80Cudnn897{8, 0, 8907};
constexpr CudnnAttentionEnvironment kSm80Cudnn895{8, 0, 8905};

// The result is contiguous. With the default b and h, s = 128 and d = 64 give strides (4 * 128 *
// 64, 128 * 64, 64, 1) = (32768, 8192, 64, 1), the numbers that the warning texts below contain.
at::Tensor bhsd(int64_t s, int64_t d, at::ScalarType dtype = at::kHalf, int64_t b = 2, int64_t h = 4) {
  return at::empty({b, h, s, d}, at::TensorOptions().dtype(dtype));
}

// Only the tensors and the dropout vary between cases; the optional member stays empty and the
// trailing flag stays false.
sdp_params params(at::Tensor q, at::Tensor k, at::Tensor v, double dropout = 0.0) {
  return {std::move(q), std::move(k), std::move(v), std::nullopt, dropout, false};
}

struct Case {
  const char* name;
  sdp_params p;
  CudnnAttentionEnvironment env;
  bool eligible;
};

TEST(CudnnAttentionEligibility, ShapeVersionAndDtypeRules) {
  const auto q = bhsd(128, 64);
  // Some rows work as pairs: s_q 128 with s_k 100 passes on 8907 and fails on 8905, so the version
  // alone decides. The NaN row rules out a check written as dropout > 0, which is false for NaN.
  // In the 3-D row q[0] has no fourth dimension, so the rank has to be tested before the head size
  // is read, or the call would raise.
  const std::vector<Case> cases{
      {"bf16 contiguous on sm80 with cuDNN 9", params(bhsd(128, 64, at::kBFloat16), bhsd(128, 64, at::kBFloat16),
                                                      bhsd(128, 64, at::kBFloat16)),
       kSm80Cudnn9, true},
      {"float32 falls back", params(bhsd(128, 64, at::kFloat), bhsd(128, 64, at::kFloat), bhsd(128, 64, at::kFloat)),
       kSm80Cudnn9, false},
      {"mixed dtypes fall back", params(q, q, bhsd(128, 64, at::kBFloat16)), kSm80Cudnn9, false},
      {"sm75 falls back", params(q, q, q), {7, 5, 90100}, false},
      {"sm90 is eligible", params(q, q, q), {9, 0, 90100}, true},
      {"head_dim 160 with cuDNN 8.9.7", params(bhsd(128, 160), bhsd(128, 160), bhsd(128, 160)), kSm80Cudnn897,
       false},
      {"s_q 32 with cuDNN 8.9.7", params(bhsd(32, 64), bhsd(128, 64), bhsd(128, 64)), kSm80Cudnn897, false},
      {"s_q 100 with dropout and cuDNN 8.9.7", params(bhsd(100, 64), bhsd(128, 64), bhsd(128, 64), 0.1),
       kSm80Cudnn897, false},
      {"s_q 128, s_k 100 with cuDNN 8.9.7", params(bhsd(128, 64), bhsd(100, 64), bhsd(100, 64)), kSm80Cudnn897,
       true},
      {"s_k 100 with cuDNN 8.9.5", params(bhsd(128, 64), bhsd(100, 64), bhsd(100, 64)), kSm80Cudnn895, false},
      {"dropout with cuDNN 8.9.5", params(q, q, q, 0.1), kSm80Cudnn895, false},
      {"NaN dropout counts as dropout", params(q, q, q, std::nan("")), kSm80Cudnn895, false},
      {"key batch differs", params(q, bhsd(128, 64, at::kHalf, 1), bhsd(128, 64, at::kHalf, 1)), kSm80Cudnn9, false},
      {"value heads differ", params(q, q, bhsd(128, 64, at::kHalf, 2, 2)), kSm80Cudnn9, false},
      {"key and value lengths differ", params(q, bhsd(128, 64), bhsd(64, 64)), kSm80Cudnn9, false},
      {"value head size differs", params(q, q, bhsd(128, 32)), kSm80Cudnn9, false},
      {"head_dim 256 and s_q 1 with cuDNN 9", params(bhsd(1, 256), bhsd(128, 256), bhsd(128, 256)), kSm80Cudnn9,
       true},
      {"head_dim 260 with cuDNN 9", params(bhsd(128, 260), bhsd(128, 260), bhsd(128, 260)), kSm80Cudnn9, false},
      {"head_dim 36 with cuDNN 9", params(bhsd(128, 36), bhsd(128, 36), bhsd(128, 36)), kSm80Cudnn9, false},
      {"3-D inputs fall back instead of raising", params(q[0], q[0], q[0]), kSm80Cudnn9, false},
      {"own sequence lengths of key and value", params(bhsd(128, 64), bhsd(192, 64), bhsd(192, 64)), kSm80Cudnn9,
       true},
  };
  for (const auto& c : cases) {
    // A non-fatal expectation lets the remaining rows run after a mismatch, and the streamed name
    // tells which row failed.
    EXPECT_EQ(cudnn_attention_eligible(c.p, c.env, false), c.eligible) << c.name;
  }
}

TEST(CudnnAttentionEligibility, PackedLayoutsOfOneBuffer) {
  const int64_t b = 2, s = 128, h = 4, d = 64;
  // The buffer has strides (98304, 768, 256, 64, 1). Selecting one entry of dimension 2 and
  // swapping s and h gives (2, 4, 128, 64) with strides (98304, 64, 768, 1); key and value start
  // 256 and 512 elements after the query.
  const auto qkv = at::empty({b, s, 3, h, d}, at::kHalf);
  const auto q = qkv.select(2, 0).transpose(1, 2);
  const auto k = qkv.select(2, 1).transpose(1, 2);
  const auto v = qkv.select(2, 2).transpose(1, 2);
  EXPECT_TRUE(cudnn_attention_eligible(params(q, k, v), kSm80Cudnn9, false));

  // Here key and value interleave in one buffer, giving strides (65536, 64, 512, 1), while the
  // query has its own buffer with strides (32768, 64, 256, 1). The query must therefore be judged
  // by a different stride pattern than the other two.
  const auto kv = at::empty({b, s, 2, h, d}, at::kHalf);
  const auto q_unpacked = at::empty({b, s, h, d}, at::kHalf).transpose(1, 2);
  EXPECT_TRUE(cudnn_attention_eligible(
      params(q_unpacked, kv.select(2, 0).transpose(1, 2), kv.select(2, 1).transpose(1, 2)), kSm80Cudnn9, false));
  // All three have separate buffers in (b, s, h, d) order, so they share the strides (32768, 64,
  // 256, 1).
  EXPECT_TRUE(cudnn_attention_eligible(params(q_unpacked, at::empty({b, s, h, d}, at::kHalf).transpose(1, 2),
                                              at::empty({b, s, h, d}, at::kHalf).transpose(1, 2)),
                                       kSm80Cudnn9, false));

  // Mixed: query and key contiguous, value a view of the packed buffer.
  EXPECT_FALSE(cudnn_attention_eligible(params(bhsd(s, d), bhsd(s, d), v), kSm80Cudnn9, false));
}

TEST(CudnnAttentionEligibility, DebugWarnsOnlyForTheFirstFailingCheck) {
  const auto bad = at::empty({2, 4, 64, 128}, at::kHalf).transpose(2, 3);  // (2, 4, 128, 64), d stride 64
  {
    CapturedWarnings warnings;
    // The value has the right sizes and dtype, so the strides are what fails. The bracketed
    // numbers in the texts are strides: swapping the last two dimensions turned (32768, 8192, 128,
    // 1) into (32768, 8192, 1, 128).
    EXPECT_FALSE(cudnn_attention_eligible(params(bhsd(128, 64), bhsd(128, 64), bad), kSm80Cudnn9, true));
    // Value misses all four layouts; query and key miss the three packed/unpacked ones.
    const std::vector<std::string> expected{
        "Query tensor was not in cuDNN-supported packed QKV layout[32768, 8192, 64, 1]",
        "Key tensor was not in cuDNN-supported packed QKV layout[32768, 8192, 64, 1]",
        "Value tensor was not in cuDNN-supported packed QKV layout[32768, 8192, 1, 128]",
        "Query tensor was not in cuDNN-supported packed KV layout[32768, 8192, 64, 1]",
        "Key tensor was not in cuDNN-supported packed KV layout[32768, 8192, 64, 1]",
        "Value tensor was not in cuDNN-supported packed KV layout[32768, 8192, 1, 128]",
        "Query tensor was not in cuDNN-supported unpacked QKV layout[32768, 8192, 64, 1]",
        "Key tensor was not in cuDNN-supported unpacked QKV layout[32768, 8192, 64, 1]",
        "Value tensor was not in cuDNN-supported unpacked QKV layout[32768, 8192, 1, 128]",
        "Value tensor was not in cuDNN-supported contiguous layout[32768, 8192, 1, 128]",
    };
    // Comparing the whole vector fixes the order of the layouts tried as well as the count: three
    // tensors for each of three layouts, then the value alone for the contiguous one, makes 10.
    EXPECT_EQ(warnings.messages, expected);
  }
  {
    CapturedWarnings warnings;
    EXPECT_FALSE(cudnn_attention_eligible(params(bhsd(128, 64), bhsd(128, 64), bhsd(128, 64)), {7, 5, 90100}, true));
    // The assertion is fatal because the next line indexes the first message.
    ASSERT_EQ(warnings.messages.size(), 1u);
    EXPECT_EQ(warnings.messages[0],
              "cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. Attempting to run on a sm 7.5 "
              "gpu.");
  }
  {
    CapturedWarnings warnings;
    // Architecture, version and layout are acceptable here, which leaves the dtype as the one
    // thing to warn about.
    const auto f = bhsd(128, 64, at::kFloat);
    EXPECT_FALSE(cudnn_attention_eligible(params(f, f, f), kSm80Cudnn9, true));
    ASSERT_EQ(warnings.messages.size(), 1u);
    EXPECT_EQ(warnings.messages[0],
              "Expected query, key and value to all be of dtype: {Half, BFloat16}. Got Query dtype: float, Key dtype: "
              "float, and Value dtype: float instead.");
  }
  {
    CapturedWarnings warnings;
    EXPECT_TRUE(cudnn_attention_eligible(params(bhsd(128, 64), bhsd(128, 64), bhsd(128, 64)), kSm80Cudnn9, true));
    EXPECT_TRUE(warnings.messages.empty());
  }
}

TEST(CudnnAttentionEligibility, RequiresGradFallsBackOnlyUnderGradMode) {
  // One tensor that requires grad is enough to refuse the path; key and value do not require it.
  const auto q = bhsd(128, 64).set_requires_grad(true);
  const auto k = bhsd(128, 64);
  {
    at::AutoGradMode grad(true);
    EXPECT_FALSE(cudnn_attention_eligible(params(q, k, k), kSm80Cudnn9, false));
  }
  {
    // The query still requires grad, so the mode alone changes the answer. The guard restores the
    // earlier mode at the end of its block, which keeps the setting from leaking into other tests.
    at::AutoGradMode no_grad(false);
    EXPECT_TRUE(cudnn_attention_eligible(params(q, k, k), kSm80Cudnn9, false));
  }
}

TEST(SmVersion, BoundsAreInclusiveAndLexicographic) {
  using zolvane::utils::check_sm_version;
  using zolvane::utils::SMVersion;
  using Check = bool (*)(int, int);
  // Going through a function pointer keeps the commas of the template arguments out of the EXPECT
  // macros, where the preprocessor would split on them.
  const Check check = check_sm_version<SMVersion<8, 0>, SMVersion<9, 0>>;
  EXPECT_TRUE(check(8, 0));
  // The minor 9 is above the upper bound's minor 0, yet 8.9 lies below 9.0. Comparing the minors
  // without regard to the majors would refuse it.
  EXPECT_TRUE(check(8, 9));
  EXPECT_TRUE(check(9, 0));
  // The reverse trap: the minor is large enough, but the major already puts 7.9 below 8.0.
  EXPECT_FALSE(check(7, 9));
  EXPECT_FALSE(check(9, 1));
}

}  // namespace
