/*
 * Decides which dtypes conversions, arithmetic, matrix products and activations compute in, and
 * turns a negative answer into an error that names the op. The predicates are layered:
 * is_conversion_target is the base set, from which has_arithmetic and has_matrix_product each take
 * more away. The sum, activation and elementwise checks rest on has_arithmetic, so a change to the
 * base set reaches them as well. Refused dtypes raise not-implemented errors, whereas a scalar
 * that does not fit raises an ordinary check failure.
 */
#include "common/dtype_rules.h"

#include <ATen/Dispatch.h>
#include <ATen/core/Formatting.h>
#include <ATen/native/TypeProperties.h>
#include <c10/util/Exception.h>

#include <exception>

namespace zolvane::utils {

bool is_conversion_target(c10::ScalarType type) {
  using T = c10::ScalarType;
  switch (type) {
    case T::UInt1: case T::UInt2: case T::UInt3: case T::UInt4: case T::UInt5: case T::UInt6: case T::UInt7:
    case T::Int1: case T::Int2: case T::Int3: case T::Int4: case T::Int5: case T::Int6: case T::Int7:
    case T::Float4_e2m1fn_x2:
      return false;
    default:
      // A dtype that is neither listed above nor a bits or quantized type is accepted, so one
      // newly added to ScalarType counts as a target until it is listed.
      return !c10::isBitsType(type) && !c10::isQIntType(type);
  }
}

bool has_arithmetic(c10::ScalarType type) { return is_conversion_target(type) && !c10::isFloat8Type(type); }

// Neither this set nor has_arithmetic contains the other: Bool has arithmetic but no matrix
// product, while float8 types other than Float8_e8m0fnu have a matrix product but no arithmetic.
bool has_matrix_product(c10::ScalarType type) {
  using T = c10::ScalarType;
  switch (type) {
    case T::Bool: case T::UInt16: case T::UInt32: case T::UInt64: case T::ComplexHalf: case T::Float8_e8m0fnu:
      return false;
    default:
      return is_conversion_target(type);
  }
}

c10::ScalarType sum_dtype(const char* op, c10::ScalarType product_type, const at::Tensor& addend,
                          const char* addend_name) {
  at::native::ResultTypeState state;
  // Seeding dimResult lets the product take part in promotion as a tensor with dimensions, without
  // one existing. For a kHalf product, a 0-dim kDouble addend leaves the sum in kHalf, while a
  // 1-dim one makes it kDouble.
  state.dimResult = product_type;
  c10::ScalarType type = at::ScalarType::Undefined;
  try {
    type = at::native::result_type(at::native::update_result_type_state(addend, state));
  } catch (const c10::Error& error) {
    // Promotion refuses float8 mixed with another dtype, as the CPU's addition
    // does: a dtype refusal like the others.
    TORCH_CHECK_NOT_IMPLEMENTED(false, op, ": cannot add ", addend_name, " of dtype ", addend.scalar_type(),
                                " to a product of dtype ", product_type, ": ", error.what_without_backtrace());
  }
  // Promoting a dtype with itself succeeds, so two operands of the same float8 type get past the
  // try block and are stopped here.
  TORCH_CHECK_NOT_IMPLEMENTED(has_arithmetic(type), op, ": cannot add ", addend_name, " of dtype ",
                              addend.scalar_type(), " to a product of dtype ", product_type,
                              ": no addition computes in ", type);
  return type;
}

namespace {

// isFloatingType also accepts float8, which has_arithmetic removes.
bool isRealFloating(c10::ScalarType type) { return c10::isFloatingType(type) && has_arithmetic(type); }

// Whether PyTorch computes the in-place `activation` of a tensor of `type`;
// names it does not know (the identity) compute nothing.
bool computesActivation(std::string_view activation, c10::ScalarType type) {
  const bool is_bool = type == at::kBool;
  const bool is_complex = c10::isComplexType(type);
  if (activation == "relu") return has_arithmetic(type) && !is_bool && !is_complex;
  if (activation == "gelu") return isRealFloating(type);
  if (activation == "silu" || activation == "sigmoid" || activation == "tanh" || activation == "log") {
    return isRealFloating(type) || is_complex;
  }
  if (activation == "neg") return has_arithmetic(type) && !is_bool;
  if (activation == "abs") return has_arithmetic(type) && !is_bool && !is_complex;
  return true;
}

}  // namespace

void check_activation_dtype(const char* op, std::string_view activation, c10::ScalarType type) {
  TORCH_CHECK_NOT_IMPLEMENTED(computesActivation(activation, type), op, ": ", activation,
                              " is not computed in place in ", type);
}

void check_elementwise_dtypes(const char* op, std::string_view name, Elementwise kind, c10::ScalarType a,
                              c10::ScalarType b, c10::ScalarType result) {
  const auto either = [&](bool (*is)(c10::ScalarType)) { return is(a) || is(b); };
  // Subtraction and ordering look at the operands, power only at the result. Bool minus int8 is
  // therefore refused although its result, int8, has arithmetic, while bool to the power of int8
  // passes.
  const bool refused = !has_arithmetic(result) ||
                       (kind == Elementwise::Subtraction && either([](c10::ScalarType t) { return t == at::kBool; })) ||
                       (kind == Elementwise::Ordering && either(c10::isComplexType)) ||
                       (kind == Elementwise::Power && result == at::kBool);
  TORCH_CHECK_NOT_IMPLEMENTED(!refused, op, ": ", name, " of ", a, " and ", b, " is not computed in ", result);
}

void check_scalar_converts(const char* op, const char* name, const c10::Scalar& value, c10::ScalarType type) {
  try {
    // The converted value is dropped; only whether the conversion throws matters. For example, 1e5
    // exceeds the kHalf maximum of 65504 and throws, but fits kFloat. A dtype outside the
    // dispatched set throws from the macro itself and is reported by the same handler.
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, type, "check_scalar_converts",
                                                [&] { static_cast<void>(value.to<scalar_t>()); });
  } catch (const std::exception& error) {
    // The conversion reports an overflow as a std::runtime_error, without a
    // c10::Error's backtrace.
    const auto* c10_error = dynamic_cast<const c10::Error*>(&error);
    TORCH_CHECK(false, op, ": ", name, " = ", value, " does not fit the computation in ", type, ": ",
                c10_error != nullptr ? c10_error->what_without_backtrace() : error.what());
  }
}

}  // namespace zolvane::utils
