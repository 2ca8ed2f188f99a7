#pragma once
// Named elementwise steps applied after a GEMM (scales, bias, residual,
// activation, final cast), so that one op can stand for a product and its tail.

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <vector>

namespace zolvane::utils {

// The dtype whose ScalarType code a "to_dtype" step carries as its scalar.
c10::ScalarType scalarTypeFromCode(const c10::Scalar& code);

// Applies `epilogue_ops` in order, starting from `input` itself: steps work in
// place whenever their operand keeps the dtype, so the caller passes a tensor it
// owns.  Slot i of `epilogue_tensor_args` / `epilogue_scalar_args` is the
// operand of step i (a tensor slot takes precedence over the scalar one).
at::Tensor general_epilogue(const at::Tensor& input,
                            const std::vector<std::string>& epilogue_ops,
                            const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                            const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args);

}  // namespace zolvane::utils
