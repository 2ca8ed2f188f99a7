// Operand checks of the fp8 scaled GEMM and its choice for the addend, on CPU tensors.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "capture_warnings.h"
#include "cuda/cublas_gemm.h"

namespace {

using zolvane::cuda::detail::check_scaled_mm_operands;
using zolvane::cuda::detail::scaled_mm_fuses_mat3;
using zolvane::testing::errorOf;

// Checks which operands the fp8 product accepts, with which message and exception type it refuses
// others, and whether an addend is fused or added afterwards. Tensors are built by shape and dtype
// alone and their contents are never set, so no expectation concerns element values. Call holds a
// valid set of arguments; with() copies it and applies one change, and error() runs the check and
// returns the message or "". The addend tests at the end call scaled_mm_fuses_mat3 directly.
at::Tensor t(std::vector<int64_t> shape, at::ScalarType dtype) { return at::empty(shape, at::TensorOptions().dtype(dtype)); }

constexpr auto kE4 = at::kFloat8_e4m3fn;
constexpr auto kE5 = at::kFloat8_e5m2;

// Defaults of a valid call; each case changes one thing.
struct Call {
  // 32x64 times 64x48 gives a 32x48 output, so a bias has 48 elements. The trailing dimensions 64
  // and 48 are both multiples of 16, as the check requires.
  at::Tensor mat1 = t({32, 64}, kE4);
  at::Tensor mat2 = t({64, 48}, kE4);
  std::optional<at::Tensor> mat3;
  std::optional<at::Tensor> bias;
  std::optional<c10::ScalarType> out_dtype = at::kBFloat16;
  std::optional<at::Tensor> scale_a = t({1}, at::kFloat);
  std::optional<at::Tensor> scale_b = t({1}, at::kFloat);
  std::optional<at::Tensor> scale_result;
  // out_type is the dtype of the output matrix and out_dtype the one requested. They must agree,
  // so a case that wants another output type changes both.
  c10::ScalarType out_type = at::kBFloat16;
  c10::ScalarType amax_type = at::kFloat;

  std::string error() const {
    return errorOf([&] {
      check_scaled_mm_operands(mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out_type, amax_type);
    });
  }
};

struct Case {
  // Compared as a prefix, so a message may go on after the text given here.
  const char* expected;  // start of the message; "" for an accepted call
  Call call;
};

// A plain function pointer accepts only lambdas without captures, so a change can depend on
// nothing but the Call it is given. Each use starts from fresh defaults.
Call with(void (*change)(Call&)) {
  Call c;
  change(c);
  return c;
}

TEST(ScaledMmChecks, MessagesInTheirOrder) {
  // A case must get past the checks that come before the one it targets. For the 32x40 mat1, mat2
  // also becomes 40x48: the inner dimensions then match and 40, which is not a multiple of 16, is
  // what gets reported.
  const std::vector<Case> cases{
      {"", Call{}},
      {"", with([](Call& c) { c.bias = t({48}, at::kBFloat16); c.out_type = at::kFloat; c.out_dtype = at::kFloat; })},
      {"", with([](Call& c) { c.mat2 = t({64, 48}, kE5); })},  // e4m3 x e5m2
      {"mat1 must be a matrix", with([](Call& c) { c.mat1 = t({2, 32, 64}, kE4); })},
      {"mat3 must be a matrix", with([](Call& c) { c.mat3 = t({48}, at::kBFloat16); })},
      {"mat1 and mat2 shapes cannot be multiplied (32x64 and 48x48)", with([](Call& c) { c.mat2 = t({48, 48}, kE4); })},
      {"scale_a must be a float scalar, got 2 values", with([](Call& c) { c.scale_a = t({2}, at::kFloat); })},
      {"scale_b must be a float scalar, got Half", with([](Call& c) { c.scale_b = t({1}, at::kHalf); })},
      {"Bias must be size 48 but got 47", with([](Call& c) { c.bias = t({47}, at::kBFloat16); })},
      {"Expected trailing dimension of mat1 to be divisible by 16 but got mat1 shape: (32x40.",
       with([](Call& c) { c.mat1 = t({32, 40}, kE4); c.mat2 = t({40, 48}, kE4); })},
      {"mat2 shape (64x40 must be divisible by 16", with([](Call& c) { c.mat2 = t({64, 40}, kE4); })},
      {"out_dtype must match output matrix type", with([](Call& c) { c.out_dtype = at::kHalf; })},
      {"Expected mat1 to be Float8 matrix got Half", with([](Call& c) { c.mat1 = t({32, 64}, at::kHalf); })},
      {"Multiplication of two Float8_e5m2 matrices is not supported",
       with([](Call& c) { c.mat1 = t({32, 64}, kE5); c.mat2 = t({64, 48}, kE5); })},
      {"Bias must be either Half or BFloat16, but got Float", with([](Call& c) { c.bias = t({48}, at::kFloat); })},
      {"Bias must be BFloat16 to compute BFloat16 output, but got Half", with([](Call& c) { c.bias = t({48}, at::kHalf); })},
      {"Bias must be Float16 to compute Half output, but got BFloat16",
       with([](Call& c) { c.bias = t({48}, at::kBFloat16); c.out_type = at::kHalf; c.out_dtype = at::kHalf; })},
  };
  for (const auto& c : cases) {
    const std::string error = c.call.error();
    // The accepted case needs its own branch: every string starts with "", so the prefix test
    // below would pass on any error.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(error, "");
    } else {
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the expected text.
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << "expected: " << c.expected << "\n got: " << error;
    }
  }
}

// A dtype the product does not compute is refused as such, a size as a plain
// check failure.
TEST(ScaledMmChecks, DtypeRefusalsAreNotImplemented) {
  // NotImplementedError derives from c10::Error, so its handler has to come first; in the other
  // order every refusal would be reported as "other".
  const auto kind_of = [](const Call& c) -> std::string {
    try {
      check_scaled_mm_operands(c.mat1, c.mat2, c.mat3, c.bias, c.out_dtype, c.scale_a, c.scale_b, c.scale_result,
                               c.out_type, c.amax_type);
    } catch (const c10::NotImplementedError&) {
      return "dtype";
    } catch (const c10::Error&) {
      return "other";
    }
    return "none";
  };
  EXPECT_EQ(kind_of(with([](Call& c) { c.scale_b = t({1}, at::kHalf); })), "dtype");
  EXPECT_EQ(kind_of(with([](Call& c) { c.mat1 = t({32, 64}, at::kHalf); })), "dtype");
  EXPECT_EQ(kind_of(with([](Call& c) { c.mat1 = t({32, 64}, kE5); c.mat2 = t({64, 48}, kE5); })), "dtype");
  EXPECT_EQ(kind_of(with([](Call& c) { c.bias = t({48}, at::kFloat); })), "dtype");
  // The dtype is right and the number of values wrong, so this counts as a size failure, whereas
  // the Half scale_b above is a dtype refusal.
  EXPECT_EQ(kind_of(with([](Call& c) { c.scale_a = t({2}, at::kFloat); })), "other");
  EXPECT_EQ(kind_of(with([](Call& c) { c.mat1 = t({2, 32, 64}, kE4); })), "other");
}

TEST(ScaledMmAddend, FusedWhenItHasTheOutputShapeElseAddedAfterwards) {
  const std::vector<int64_t> out{32, 48};
  EXPECT_TRUE(scaled_mm_fuses_mat3(t({32, 48}, at::kBFloat16), at::kBFloat16, at::kBFloat16, out));
  // A single row has the right dtype and would broadcast, but the GEMM's C matrix needs all 32
  // rows. False tells the caller to add it afterwards.
  EXPECT_FALSE(scaled_mm_fuses_mat3(t({1, 48}, at::kBFloat16), at::kBFloat16, at::kBFloat16, out));
  // The shape is 32x48 after t(), but the strides are (1, 32), so a matching shape alone is not
  // enough: the layout counts too.
  EXPECT_FALSE(scaled_mm_fuses_mat3(t({48, 32}, at::kBFloat16).t(), at::kBFloat16, at::kBFloat16, out));
  // An fp8 output takes a Half/BFloat16 addend, but only as the GEMM's C matrix.
  EXPECT_TRUE(scaled_mm_fuses_mat3(t({32, 48}, at::kHalf), std::nullopt, kE4, out));
  // The same row that gives false for a BFloat16 output is an error for an fp8 one, where fusing
  // is the only way to take the addend.
  EXPECT_NE(errorOf([&] { scaled_mm_fuses_mat3(t({1, 48}, at::kHalf), std::nullopt, kE4, out); })
                .find("cannot be fused into the GEMM's [32, 48] output"),
            std::string::npos);
  // Shape and layout would fit here; the Float dtype alone causes the refusal, because it is not
  // that of the BFloat16 output.
  EXPECT_EQ(errorOf([&] { scaled_mm_fuses_mat3(t({32, 48}, at::kFloat), at::kBFloat16, at::kBFloat16, out); })
                .rfind("mat3 must have the same dtype as out (BFloat16) or be Float16/BFloat16 when out_dtype is "
                       "Float8, got Float",
                       0),
            0u);
}

}  // namespace
