#pragma once
// Named elementwise steps applied after a GEMM (scales, bias, residual,
// activation, final cast), so that one op can stand for a product and its tail.

#include <ATen/ATen.h>

#include <c10/core/Device.h>
#include <c10/core/SymInt.h>
#include <c10/util/ArrayRef.h>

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
// Each step is checked before it runs; refusals name `op`, the step's index and
// name, and its operand.
at::Tensor general_epilogue(const at::Tensor& input,
                            const std::vector<std::string>& epilogue_ops,
                            const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                            const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args,
                            const char* op = "epilogue");

// Checks every step for a result of `sizes` and `dtype` on `device` that does
// not exist yet, as general_epilogue would on the result: run on meta stand-ins
// of it and of the operands, so that a product refused by its tail is refused
// before anything is computed or allocated.
void check_epilogue(const char* op, c10::SymIntArrayRef sizes, c10::ScalarType dtype, c10::Device device,
                    const std::vector<std::string>& epilogue_ops,
                    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                    const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args);

}  // namespace zolvane::utils
