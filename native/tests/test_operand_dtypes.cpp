// The dtype rules that every path of the native ops checks (PyTorch's meta
// kernels skip them) and the low-precision GEMM ops' operand check, on CPU and
// meta tensors.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/dtype_rules.h"
#include "cuda/gemm_operands.h"

namespace {

namespace utils = zolvane::utils;
namespace cuda = zolvane::cuda;

// The elements stay uninitialised: the tests here compare dtypes, shapes and messages, not values.
at::Tensor t(std::vector<int64_t> shape, at::ScalarType dtype = at::kFloat) {
  return at::empty(shape, at::TensorOptions().dtype(dtype));
}

// "" when `f` throws nothing, "NotImplementedError: <message>" for PyTorch's
// not-implemented error, else the message.
std::string outcomeOf(const std::function<void()>& f) {
  // NotImplementedError derives from c10::Error, so its handler must come first or the prefix
  // would be lost. Leaving out the backtrace keeps the text stable enough to compare whole.
  // Exceptions of other types pass through and fail the test.
  try {
    f();
  } catch (const c10::NotImplementedError& e) {
    return std::string("NotImplementedError: ") + e.what_without_backtrace();
  } catch (const c10::Error& e) {
    return e.what_without_backtrace();
  }
  return "";
}

// A named operand for the GEMM checks, which borrow it: the tensor lives as long
// as the test program.
cuda::NamedTensor named(std::vector<int64_t> shape, at::ScalarType dtype, const char* name) {
  // A deque keeps its existing elements in place on push_back, so pointers handed out earlier stay
  // valid; a vector could reallocate and leave them dangling.
  static std::deque<at::Tensor> kept;
  kept.push_back(t(std::move(shape), dtype));
  return {&kept.back(), name};
}

// An empty `expected` demands exactly no error. It needs its own branch because find("") succeeds
// at position 0 in any string, which would let a refusal pass as accepted.
void expectOutcome(const std::string& outcome, const std::string& expected, const std::string& name) {
  if (expected.empty()) {
    EXPECT_EQ(outcome, "") << name;
  } else {
    EXPECT_NE(outcome.find(expected), std::string::npos)
        << name << "\n expected: " << expected << "\n got: " << outcome;
  }
}

TEST(SumDtype, PromotesAsTheAdditionAndRefusesWhatOnlyMetaAdds) {
  struct Case {
    const char* name;
    at::ScalarType product;
    at::Tensor addend;
    at::ScalarType expected;  // Undefined: refused
    const char* message;
  };
  // A dimensioned addend takes full part in promotion: Half with a {3} Float gives Float. A 0-dim
  // one changes the dtype only if it is of a higher kind, so Half with a 0-dim Float stays Half,
  // and a 0-dim float8 addend leaves Float alone. In the last row promotion would keep
  // Float8_e4m3fn, and the refusal comes from there being no addition in that dtype.
  const std::vector<Case> cases{
      {"wider addend", at::kHalf, t({3}), at::kFloat, ""},
      {"0-dim addend of the same kind keeps the product's dtype", at::kHalf, t({}), at::kHalf, ""},
      {"the two 16-bit floats", at::kBFloat16, t({3}, at::kHalf), at::kFloat, ""},
      {"bool addend", at::kFloat, t({3}, at::kBool), at::kFloat, ""},
      {"complex addend", at::kFloat, t({3}, at::kComplexFloat), at::kComplexFloat, ""},
      {"0-dim float8 addend", at::kFloat, t({}, at::kFloat8_e5m2), at::kFloat, ""},
      {"float8 addend", at::kFloat, t({3}, at::kFloat8_e5m2), at::ScalarType::Undefined,
       "NotImplementedError: op: cannot add other of dtype Float8_e5m2 to a product of dtype Float: Promotion for "
       "Float8 Types is not supported"},
      {"float8 product, 0-dim float addend", at::kFloat8_e4m3fn, t({}), at::ScalarType::Undefined,
       "NotImplementedError: op: cannot add other of dtype Float to a product of dtype Float8_e4m3fn: no addition "
       "computes in Float8_e4m3fn"},
  };
  for (const auto& c : cases) {
    // When sum_dtype throws, the assignment never happens and `got` stays Undefined, which is what
    // the refused rows expect.
    at::ScalarType got = at::ScalarType::Undefined;
    const std::string outcome = outcomeOf([&] { got = utils::sum_dtype("op", c.product, c.addend, "other"); });
    expectOutcome(outcome, c.message, c.name);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(MatrixProductDtype, WhatPyTorchsCpuProductsCompute) {
  // This predicate is wider than the dtype list of the GEMM checks: Long and Float8_e4m3fn pass
  // here, yet check_mm_operands refuses Long and check_bmm_operands refuses Float8_e4m3fn.
  for (const auto type : {at::kByte, at::kChar, at::kShort, at::kLong, at::kHalf, at::kBFloat16, at::kDouble,
                          at::kComplexDouble, at::kFloat8_e4m3fn, at::kFloat8_e5m2fnuz}) {
    EXPECT_TRUE(utils::has_matrix_product(type)) << type;
  }
  for (const auto type : {at::kBool, at::kUInt16, at::kUInt32, at::kUInt64, at::kComplexHalf, at::kFloat8_e8m0fnu,
                          at::kBits8, at::kQInt8, at::ScalarType::Int4, at::kFloat4_e2m1fn_x2}) {
    EXPECT_FALSE(utils::has_matrix_product(type)) << type;
  }
}

TEST(ActivationDtype, OnlyWhatPyTorchComputesInPlace) {
  struct Case {
    const char* activation;
    at::ScalarType type;
    bool computed;
  };
  // Support differs by activation, so no single "floating only" rule covers the table: relu
  // accepts Long where gelu does not, and silu accepts ComplexFloat where gelu and abs do not.
  const std::vector<Case> cases{
      {"relu", at::kHalf, true},           {"relu", at::kLong, true},
      {"relu", at::kBool, false},          {"relu", at::kComplexFloat, false},
      {"relu", at::kFloat8_e4m3fn, false}, {"gelu", at::kBFloat16, true},
      {"gelu", at::kLong, false},          {"gelu", at::kComplexFloat, false},
      {"silu", at::kComplexFloat, true},   {"sigmoid", at::kInt, false},
      {"tanh", at::kDouble, true},         {"log", at::kBool, false},
      {"neg", at::kBool, false},           {"neg", at::kChar, true},
      {"abs", at::kComplexFloat, false},   {"identity", at::kFloat8_e5m2, true},
  };
  for (const auto& c : cases) {
    const std::string outcome = outcomeOf([&] { utils::check_activation_dtype("op", c.activation, c.type); });
    // Reads like "relu in Bool". The refusal check cuts it at the first space to get the
    // activation back, so activation names must not contain spaces.
    const std::string name = std::string(c.activation) + " in " + c10::toString(c.type);
    if (c.computed) {
      EXPECT_EQ(outcome, "") << name;
    } else {
      // Compares the whole message rather than a fragment; for relu in Bool it is
      // "NotImplementedError: op: relu is not computed in place in Bool".
      EXPECT_EQ(outcome, "NotImplementedError: op: " + name.substr(0, name.find(' ')) +
                             " is not computed in place in " + c10::toString(c.type))
          << name;
    }
  }
}

TEST(ElementwiseDtypes, RefusedWhereTheCpuAndGpuKernelsRefuse) {
  using utils::Elementwise;
  struct Case {
    Elementwise kind;
    // `a` and `b` are the operand dtypes and `result` the dtype they promote to; the check
    // receives all three because some rules look at the operands and others at the result.
    at::ScalarType a, b, result;
    bool computed;
  };
  // Subtraction refuses Bool on either side, even when the result is Float or Long. Power refuses
  // Bool only as the result: Bool with Bool stays Bool and fails, while Bool with Long computes in
  // Long and passes. Ordering refuses complex values.
  const std::vector<Case> cases{
      {Elementwise::Arithmetic, at::kFloat, at::kBool, at::kFloat, true},
      {Elementwise::Subtraction, at::kFloat, at::kBool, at::kFloat, false},
      {Elementwise::Subtraction, at::kBool, at::kLong, at::kLong, false},
      {Elementwise::Subtraction, at::kHalf, at::kLong, at::kHalf, true},
      {Elementwise::Ordering, at::kFloat, at::kComplexFloat, at::kComplexFloat, false},
      {Elementwise::Ordering, at::kFloat, at::kDouble, at::kDouble, true},
      {Elementwise::Power, at::kBool, at::kBool, at::kBool, false},
      {Elementwise::Power, at::kBool, at::kLong, at::kLong, true},
      {Elementwise::Arithmetic, at::kFloat8_e5m2, at::kFloat8_e5m2, at::kFloat8_e5m2, false},
  };
  for (const auto& c : cases) {
    const std::string outcome =
        outcomeOf([&] { utils::check_elementwise_dtypes("op", "step", c.kind, c.a, c.b, c.result); });
    // Only acceptance or refusal is compared; the message text is printed to explain a mismatch.
    EXPECT_EQ(outcome.empty(), c.computed) << c10::toString(c.a) << ", " << c10::toString(c.b) << ": " << outcome;
  }
}

TEST(ScalarConverts, AsTheKernelsConvertTheirScalars) {
  // Float reaches about 3.4e38, so 1e38 still fits. Infinity is accepted even for Half, because
  // the type can represent it and nothing overflows.
  EXPECT_EQ(outcomeOf([] { utils::check_scalar_converts("op", "beta", 1e38, at::kFloat); }), "");
  EXPECT_EQ(outcomeOf([] { utils::check_scalar_converts("op", "beta", INFINITY, at::kHalf); }), "");
  EXPECT_EQ(
      outcomeOf([] { utils::check_scalar_converts("op", "beta", c10::complex<double>(1, 2), at::kComplexFloat); }), "");
  expectOutcome(outcomeOf([] { utils::check_scalar_converts("op", "beta", 1e300, at::kFloat); }),
                "op: beta = 1e+300 does not fit the computation in Float: value cannot be converted to type float "
                "without overflow",
                "1e300 in float");
  // The largest finite Half is 65504, so 1e5 overflows it.
  expectOutcome(outcomeOf([] { utils::check_scalar_converts("op", "gamma", 1e5, at::kHalf); }),
                "gamma = 100000 does not fit the computation in Half", "1e5 in half");
  // A nonzero imaginary part has no place in a real dtype, whereas the same value was accepted for
  // ComplexFloat above.
  expectOutcome(outcomeOf([] { utils::check_scalar_converts("op", "alpha", c10::complex<double>(1, 2), at::kFloat); }),
                "alpha = (1,2) does not fit", "a complex value in float");
}

// One valid call of each GEMM family, changed one operand at a time.
struct GemmCase {
  const char* name;
  // Deferred so that outcomeOf can catch what the check throws; the CPU operands are also created
  // only when the row runs.
  std::function<void()> call;
  const char* expected;  // "" when accepted
};

TEST(GemmOperands, OneSupportedDtypeForFactorsAndSelfOnEveryDevice) {
  // As constexpr values passed by value, these two can be used in the lambdas below without a
  // capture. `meta_self` is an ordinary object, so the row using it captures by reference.
  constexpr auto half = at::kHalf;
  constexpr auto bf16 = at::kBFloat16;
  // The meta device provides a second device without needing a GPU.
  const at::Tensor meta_self = at::empty({5}, at::TensorOptions().dtype(half).device(at::kMeta));
  const std::vector<GemmCase> cases{
      {"mm",
       [] {
         cuda::check_mm_operands("mm", named({3, 4}, at::kFloat, "input"), named({4, 5}, at::kFloat, "mat2"));
       },
       ""},
      {"mm of a mix",
       [] {
         cuda::check_mm_operands("mm", named({3, 4}, bf16, "input"), named({4, 5}, half, "mat2"));
       },
       "mm: expected all tensor operands of one dtype, but input is BFloat16 and mat2 is Half"},
      {"empty mm of a mix",
       [] {
         // With 0 rows there is nothing to multiply, but the dtype rule still applies, so an empty
         // batch cannot hide a mix.
         cuda::check_mm_operands("mm", named({0, 4}, bf16, "input"), named({4, 5}, half, "mat2"));
       },
       "expected all tensor operands of one dtype"},
      {"integer mm",
       [] {
         cuda::check_mm_operands("mm", named({3, 4}, at::kLong, "input"), named({4, 5}, at::kLong, "mat2"));
       },
       "NotImplementedError: mm: expected operands of dtype [Half, BFloat16, Float, Double, ComplexFloat, "
       "ComplexDouble], got input of dtype Long"},
      {"addmm of another self",
       [] {
         // The trailing braces hold, in order, self, beta, alpha, other, the scale of other and
         // the activation; entries left off keep their defaults. A self of {5} broadcasts to the
         // (3, 5) product, so only its dtype is wrong here.
         cuda::check_mm_operands("addmm", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {named({5}, half, "self")});
       },
       "addmm: expected all tensor operands of one dtype, but mat1 is Float and self is Half"},
      {"addmm on two devices",
       [&] {
         // Dtype and shape both fit, leaving the device as the only reason to refuse.
         cuda::check_mm_operands("addmm", named({3, 4}, half, "mat1"), named({4, 5}, half, "mat2"),
                                 {{&meta_self, "self"}});
       },
       "addmm: expected all tensor operands on one device"},
      {"inner sizes",
       [] {
         cuda::check_mm_operands("mm", named({3, 4}, at::kFloat, "input"), named({5, 2}, at::kFloat, "mat2"));
       },
       "mm: input and mat2 shapes cannot be multiplied ([3, 4] and [5, 2])"},
      {"GELU of complex values",
       [] {
         // ComplexFloat is a supported GEMM dtype, so the refusal comes from the activation. The
         // empty braces mean no self and no other.
         cuda::check_mm_operands("act", named({3, 4}, at::kComplexFloat, "mat1"),
                                 named({4, 5}, at::kComplexFloat, "mat2"), {{}, 1, 1, {}, 1, "gelu"});
       },
       "NotImplementedError: act: gelu is not computed in place in ComplexFloat"},
      {"addend of another dtype promotes",
       [] {
         // Unlike self, `other` may differ in dtype from the factors: Half plus Float sums in
         // Float, where the scale 1e5 fits.
         cuda::check_mm_operands("add", named({3, 4}, half, "mat1"), named({4, 5}, half, "mat2"),
                                 {{}, 1, 1, named({3, 5}, at::kFloat, "other"), 1e5});
       },
       ""},
      {"addend scale beyond the sum's dtype",
       [] {
         // With a Half `other` the sum stays in Half, and the same 1e5 is beyond 65504.
         cuda::check_mm_operands("add", named({3, 4}, half, "mat1"), named({4, 5}, half, "mat2"),
                                 {{}, 1, 1, named({3, 5}, half, "other"), 1e5});
       },
       "add: the scale of other = 100000 does not fit the computation in Half"},
      {"float8 addend",
       [] {
         cuda::check_mm_operands("add", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {{}, 1, 1, named({3, 5}, at::kFloat8_e5m2, "other"), 1});
       },
       "NotImplementedError: add: cannot add other of dtype Float8_e5m2 to a product of dtype Float: Promotion for "
       "Float8 Types is not supported"},
      {"beta beyond the math type of half",
       [] {
         // Beta is held to the range of Float although the operands are Half, so it takes 1e39,
         // above about 3.4e38, to be refused.
         cuda::check_mm_operands("addmm", named({3, 4}, half, "mat1"), named({4, 5}, half, "mat2"),
                                 {named({5}, half, "self"), 1e39, 1});
       },
       "addmm: beta = 1e+39 does not fit the computation in Float"},
      {"bmm of a float8 batch",
       [] {
         cuda::check_bmm_operands("bmm", named({2, 3, 4}, at::kFloat8_e4m3fn, "batch1"),
                                  named({2, 4, 5}, at::kFloat8_e4m3fn, "batch2"));
       },
       "NotImplementedError: bmm: expected operands of dtype"},
      {"bmm batch sizes",
       [] {
         // The inner sizes agree at 4; only the batch counts 2 and 3 differ, and the message is
         // worded as for an inner mismatch.
         cuda::check_bmm_operands("bmm", named({2, 3, 4}, at::kFloat, "batch1"),
                                  named({3, 4, 5}, at::kFloat, "batch2"));
       },
       "bmm: batch1 and batch2 shapes cannot be multiplied ([2, 3, 4] and [3, 4, 5])"},
      {"empty baddbmm of a mix, beta 0",
       [] {
         // Neither the empty batch nor beta 0, under which self's values do not count, exempts
         // self from the dtype rule.
         cuda::check_bmm_operands("baddbmm", named({0, 3, 4}, at::kFloat, "batch1"),
                                  named({0, 4, 5}, at::kFloat, "batch2"), {named({0, 3, 5}, half, "self"), 0, 1});
       },
       "expected all tensor operands of one dtype, but batch1 is Float and self is Half"},
      {"matmul of empty batches of a mix",
       [] {
         cuda::check_matmul_operands("matmul", t({0, 3, 4}, at::kDouble), t({0, 4, 5}, bf16));
       },
       "matmul: expected all tensor operands of one dtype, but input is Double and other is BFloat16"},
      {"matmul of a 0-dim operand", [] { cuda::check_matmul_operands("matmul", t({}), t({3})); },
       "both arguments to matmul need to be at least 1D, but they are 0D and 1D"},
      {"linear bias of another dtype",
       [] {
         // The weight is (out features, in features), so {6, 4} maps a last size of 4 to 6 and a
         // bias of {6} has the right shape.
         cuda::check_linear_operands("linear", t({2, 3, 4}, half), t({6, 4}, half), {named({6}, bf16, "bias")});
       },
       "linear: expected all tensor operands of one dtype, but input is Half and bias is BFloat16"},
      {"linear 1-D weight",
       [] {
         cuda::check_linear_operands("linear", t({2, 4}), t({4}));
       },
       "linear: expected an input of at least one dimension and a 2-D weight"},
      {"linear in features",
       [] {
         cuda::check_linear_operands("linear", t({2, 4}), t({6, 5}));
       },
       "linear: expected the input's last size to equal the weight's in features"},
      {"addmm self that grows the product",
       [] {
         // Broadcasting [0, 1, 5] with [3, 5] would give [0, 3, 5], a larger rank than the
         // product. Self must stretch to the product, never the reverse.
         cuda::check_mm_operands("addmm", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {named({0, 1, 5}, at::kFloat, "self")});
       },
       "addmm: expected self to broadcast to the product of shape [3, 5], got self of shape [0, 1, 5]"},
      {"addmm self of a column",
       [] {
         // The column's size-1 dimension stretches from 1 to 5, so (3, 1) reaches (3, 5).
         cuda::check_mm_operands("addmm", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {named({3, 1}, at::kFloat, "self")});
       },
       ""},
      {"baddbmm self of one matrix",
       [] {
         // One (3, 5) matrix is reused for both batches of the (2, 3, 5) product.
         cuda::check_bmm_operands("baddbmm", named({2, 3, 4}, at::kFloat, "batch1"),
                                  named({2, 4, 5}, at::kFloat, "batch2"), {named({3, 5}, at::kFloat, "self")});
       },
       ""},
      {"linear bias wider than the out features",
       [] {
         // The product is (3, 1); a bias of 6 would widen it to (3, 6).
         cuda::check_linear_operands("linear", t({3, 4}), t({1, 4}), {named({6}, at::kFloat, "bias")});
       },
       "linear: expected bias to broadcast to the product of shape [3, 1], got bias of shape [6]"},
      {"linear bias of the result's shape, not of the rows' product",
       [] {
         // The leading input sizes fold into rows, 2 * 3 = 6, so the product is (6, 6). A (3, 6)
         // bias would broadcast to the unfolded (2, 3, 6) result but not to that product.
         cuda::check_linear_operands("linear", t({2, 3, 4}), t({6, 4}), {named({3, 6}, at::kFloat, "bias")});
       },
       "linear: expected bias to broadcast to the product of shape [6, 6], got bias of shape [3, 6]"},
      {"a bool scale of other",
       [] {
         cuda::check_mm_operands("add", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {{}, 1, 1, named({3, 5}, at::kFloat, "other"), true});
       },
       "add: the scale of other is a bool, which scales only a bool sum, not one of dtype Float"},
      {"bool beta and alpha",
       [] {
         // The bool restriction covers only the scale of other: true is accepted for beta and
         // alpha in the same Float computation.
         cuda::check_mm_operands("addmm", named({3, 4}, at::kFloat, "mat1"), named({4, 5}, at::kFloat, "mat2"),
                                 {named({5}, at::kFloat, "self"), true, true});
       },
       ""},
  };
  for (const auto& c : cases) expectOutcome(outcomeOf(c.call), c.expected, c.name);
}

}  // namespace
