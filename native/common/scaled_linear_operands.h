#pragma once
// The operand check of the float8 linear ops, run on every path before the
// product: a meta kernel that skipped it would let a compiler trace a call that
// the device then refuses.

#include <ATen/core/Tensor.h>

#include <optional>

namespace zolvane::utils {

// Which scale shapes an op takes besides one value per operand.
enum class ScaleForms { TensorWise, TensorOrRowWise };

// Refuses, naming `op`, operands of `input (..., K) @ weight (N, K).t()` that
// PyTorch's scaled matrix product refuses on every device: a weight that is not
// a matrix, in features that differ or are none (the CPU product then leaves
// its result unwritten), operands other than float8 e4m3fn/e5m2, an
// output dtype other than float32, bfloat16, float16 or those float8 types, a
// bias that is not N values along its last dimension or not of float32,
// bfloat16 or float16, scales of more than two dimensions, and scales of another
// shape than one value each (or,
// with `TensorOrRowWise`, (rows, 1) and (1, N)) and a result scale of more than
// one value.  Sizes are compared as symbols.
void check_scaled_linear_operands(const char* op, const at::Tensor& input, const at::Tensor& weight,
                                  const std::optional<at::Tensor>& bias, std::optional<c10::ScalarType> out_dtype,
                                  const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                                  const std::optional<at::Tensor>& scale_result, ScaleForms scale_forms);

}  // namespace zolvane::utils
