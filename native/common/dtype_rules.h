#pragma once
// Dtype rules that PyTorch's CPU and GPU kernels enforce and its meta kernels do
// not: a meta kernel that skipped them would let a compiler plan a call, or a
// result dtype, that no device computes.  The ops check them on every path.

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include <string_view>

namespace zolvane::utils {

// Whether a conversion produces `type`: PyTorch copies into no packed float4,
// bit, sub-byte or quantized dtype, yet a meta tensor takes any dtype.
bool is_conversion_target(c10::ScalarType type);

// Whether elementwise arithmetic computes in `type`: PyTorch has no kernels for
// float8 either.
bool has_arithmetic(c10::ScalarType type);

// Whether PyTorch's CPU matrix products compute in `type`: the integer types but
// the unsigned ones wider than 8 bits, the floating and complex types but
// ComplexHalf, float8 but e8m0 (no bool, no bits, sub-byte or quantized types).
bool has_matrix_product(c10::ScalarType type);

// The dtype of `product + addend` under PyTorch's type promotion, for a product
// of `product_type` with at least one dimension (so a 0-dim addend of the same
// kind does not widen it).  Refuses, naming `op` and `addend_name`, what the
// addition refuses on the CPU and the GPU but not on meta: float8 mixed with
// another dtype, and a sum in a dtype without arithmetic.
c10::ScalarType sum_dtype(const char* op, c10::ScalarType product_type, const at::Tensor& addend,
                          const char* addend_name);

// Refuses, naming `op`, an in-place `activation` ("relu", "gelu", "silu",
// "sigmoid", "tanh", "log", "neg", "abs", ...) of a tensor of `type` that
// PyTorch's kernels do not compute: no activation in a dtype without arithmetic,
// no ReLU of bool or complex values, GELU of real floating values only, SiLU,
// sigmoid, tanh and log of floating or complex values only (an in-place result
// cannot take their floating result in an integer tensor), no negation of bool,
// no in-place absolute value of bool or complex values.
void check_activation_dtype(const char* op, std::string_view activation, c10::ScalarType type);

// What an elementwise operation of two operands refuses beyond dtypes without
// arithmetic: subtraction takes no bool operand, ordering (clamp, maximum,
// minimum) no complex one, and no power computes in bool.
enum class Elementwise { Arithmetic, Subtraction, Ordering, Power };

// Refuses, naming `op` and the operation `name` of `kind`, operands of `a` and
// `b` computed in `result` that PyTorch's CPU and GPU kernels refuse (its meta
// kernels take them).
void check_elementwise_dtypes(const char* op, std::string_view name, Elementwise kind, c10::ScalarType a,
                              c10::ScalarType b, c10::ScalarType result);

// Refuses, naming `op` and `name`, a scalar that does not convert to `type`
// without overflow (a complex value for a real type included), as the kernels'
// own conversion does; floating and complex types only.
void check_scalar_converts(const char* op, const char* name, const c10::Scalar& value, c10::ScalarType type);

}  // namespace zolvane::utils
