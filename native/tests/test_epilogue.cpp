/*
 * Checks how general_epilogue applies a list of named steps to a tensor, and how runRouteOr picks
 * between a route's result, its fallback and passing the error on. The epilogue takes parallel
 * lists: slot i of the tensor and scalar lists holds the operands of step i. Steps may write into
 * the tensor they are given, so the tests use is_same to tell reuse from a new allocation, and
 * each test starts from its own halfOnes().
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <stdexcept>

#include "common/general_epilogue.h"
#include "inductor/route_guard.h"

namespace {

using zolvane::utils::general_epilogue;
using Steps = std::vector<std::string>;
using TensorSlots = std::vector<std::optional<at::Tensor>>;
using ScalarSlots = std::vector<std::optional<c10::Scalar>>;

at::Tensor halfOnes() { return at::ones({2, 3}, at::kHalf); }

TEST(GeneralEpilogue, EmptyStepListReturnsTheInputItself) {
  const at::Tensor input = halfOnes();
  EXPECT_TRUE(general_epilogue(input, {}, {}, {}).is_same(input));
}

TEST(GeneralEpilogue, SameDtypeOperandsWorkInPlaceOtherDtypesAllocate) {
  const at::Tensor input = halfOnes();
  // The {3} addend broadcasts to (2, 3) and is Half like the input, so each step's result fits the
  // input's own memory.
  const at::Tensor in_place =
      general_epilogue(input, {"add", "mul", "rsub", "rdiv"}, {at::full({3}, 2.0, at::kHalf), std::nullopt, std::nullopt, std::nullopt},
                       {std::nullopt, c10::Scalar(2.0), c10::Scalar(1.0), c10::Scalar(1.0)});
  // The values are then read back through `input`, in Float and with a tolerance, because Half
  // cannot hold -0.2 exactly.
  EXPECT_TRUE(in_place.is_same(input));
  // ((1 + 2) * 2): 1 - 6 = -5, then 1 / -5.
  EXPECT_TRUE(at::allclose(input.to(at::kFloat), at::full({2, 3}, -0.2f), 1e-3, 1e-3));

  const at::Tensor other = halfOnes();
  // Half plus a dimensioned Float tensor promotes to Float, which the Half input cannot store, so
  // this add has to allocate.
  const at::Tensor promoted = general_epilogue(other, {"relu", "add"}, {std::nullopt, at::ones({3}, at::kFloat)},
                                               {std::nullopt, std::nullopt});
  EXPECT_FALSE(promoted.is_same(other));
  EXPECT_EQ(promoted.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(other, halfOnes()));  // the allocating step left the input as it was
}

TEST(GeneralEpilogue, CastToOwnDtypeKeepsTheTensor) {
  const at::Tensor input = halfOnes();
  // The target dtype travels in the scalar slot as the integer value of its ScalarType; a floating
  // scalar such as 6.0 is refused below even though it is a whole number.
  const auto code = [](at::ScalarType t) { return c10::Scalar(static_cast<int64_t>(t)); };
  EXPECT_TRUE(general_epilogue(input, {"to_dtype"}, {std::nullopt}, {code(at::kHalf)}).is_same(input));
  EXPECT_EQ(general_epilogue(input, {"to_dtype"}, {std::nullopt}, {code(at::kFloat)}).scalar_type(), at::kFloat);
}

TEST(GeneralEpilogue, RejectsUnknownStepsAndMissingOperands) {
  const at::Tensor input = halfOnes();
  // Each row ends with a fragment of the expected message. Empty operand lists, as for "add",
  // count as missing operands.
  const std::vector<std::tuple<Steps, TensorSlots, ScalarSlots, std::string>> cases = {
      {{"ReLU"}, {std::nullopt}, {std::nullopt}, "Unsupported operation: ReLU"},
      {{"add"}, {}, {}, "needs a tensor or scalar operand"},
      {{"maximum"}, {std::nullopt}, {c10::Scalar(1.0)}, "needs a tensor operand"},
      {{"to_dtype"}, {std::nullopt}, {std::nullopt}, "needs the dtype code"},
      {{"to_dtype"}, {std::nullopt}, {c10::Scalar(int64_t{999})}, "unknown dtype code 999"},
      {{"to_dtype"}, {std::nullopt}, {c10::Scalar(static_cast<int64_t>(at::ScalarType::Undefined))},
       "unknown dtype code"},
      {{"to_dtype"}, {std::nullopt}, {c10::Scalar(int64_t{-1})}, "unknown dtype code -1"},
      {{"to_dtype"}, {std::nullopt}, {c10::Scalar(6.0)}, "integer dtype code"},
      {{"to_dtype"}, {std::nullopt}, {c10::Scalar(static_cast<int64_t>(at::ScalarType::Bits8))},
       "no cast produces"},
      // A step that writes into the (2, 3) result takes no operand that grows it.
      {{"rsub"}, {at::ones({4, 2, 3}, at::kHalf)}, {std::nullopt}, "does not broadcast to the result"},
  };
  for (const auto& [steps, tensors, scalars, message] : cases) {
    try {
      general_epilogue(input, steps, tensors, scalars);
      ADD_FAILURE() << "no error for " << steps[0];
    } catch (const c10::Error& e) {
      // A substring search, because what() also carries the source location and backtrace.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// The dense fallback replaces a specialised GEMM route only when the route
// refuses its operands; device faults and exhausted memory must reach the caller.
TEST(RouteGuard, FallsBackOnlyWhenTheRouteDoesNotApply) {
  using zolvane::inductor::runRouteOr;
  const auto fallback = [] { return 2; };
  // Takes a factory rather than an error, so the throw uses the factory's exact return type and a
  // derived error is not sliced to c10::Error.
  const auto throwing = [](auto make_error) {
    return [make_error]() -> int { throw make_error(); };
  };
  // Builds the base class, leaving only the message to separate an unsupported call, which falls
  // back, from a failed execution, which propagates.
  const auto plain = [](const char* msg) { return [msg] { return c10::Error(std::string(msg)); }; };

  EXPECT_EQ(runRouteOr([] { return 1; }, fallback), 1);
  EXPECT_EQ(runRouteOr([]() -> int { TORCH_CHECK(false, "mat2 shape must be aligned"); }, fallback), 2);
  EXPECT_EQ(runRouteOr([]() -> int { TORCH_CHECK_VALUE(false, "bad value"); }, fallback), 2);
  EXPECT_EQ(runRouteOr([]() -> int { TORCH_CHECK_NOT_IMPLEMENTED(false, "no kernel"); }, fallback), 2);
  EXPECT_EQ(runRouteOr(throwing(plain("CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling x")), fallback), 2);

  // OutOfMemoryError and AcceleratorError both derive from c10::Error, so a guard that caught the
  // base class without sorting would hide them behind the fallback's 2.
  EXPECT_THROW(runRouteOr(throwing([] { return c10::OutOfMemoryError({__func__, __FILE__, 1}, "CUDA out of memory"); }),
                          fallback),
               c10::OutOfMemoryError);
  EXPECT_THROW(runRouteOr(throwing([] { return c10::AcceleratorError({__func__, __FILE__, 1}, 700, "illegal address"); }),
                          fallback),
               c10::AcceleratorError);
  EXPECT_THROW(runRouteOr(throwing(plain("CUDA error: CUBLAS_STATUS_EXECUTION_FAILED when calling x")), fallback),
               c10::Error);
  EXPECT_THROW(runRouteOr(throwing([] { return std::runtime_error("other"); }), fallback), std::runtime_error);
}

}  // namespace
