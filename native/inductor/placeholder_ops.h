#pragma once
// Reference implementations of the zolvane_inductor ops: compositions of ATen
// calls that graphs hold as single nodes until Inductor lowers them, and that the
// lowerings offer as extern-kernel fallbacks.  Each serves both the default
// backend and meta tensors.

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <vector>

namespace zolvane::inductor {

// (input @ mat1 + bias1) * gelu_tanh(input @ mat2 + bias2); weights are (K, N).
at::Tensor geglu_split(const at::Tensor& input, const at::Tensor& mat1, const at::Tensor& mat2,
                       const std::optional<at::Tensor>& bias1, const std::optional<at::Tensor>& bias2);

// geglu_split on one (K, 2N) weight whose first half is the value, second the gate.
at::Tensor geglu(const at::Tensor& input, const at::Tensor& mat1, const std::optional<at::Tensor>& bias);

// Attention on quantized query/key that carry their own scales.
at::Tensor quantized_flashmix(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                              const at::Tensor& query_scale, const at::Tensor& key_scale,
                              const std::optional<at::Tensor>& attn_mask, double dropout_p, bool is_causal,
                              std::optional<double> scale);

// Linear layer on float8 operands through _scaled_mm; weight is (N, K).
at::Tensor mixgemm(const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                   std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                   const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                   bool use_fast_accum);

// mixgemm, then `+ other`, then a "relu" or "gelu" (tanh) activation.
at::Tensor mixgemm_add_activation(const at::Tensor& input, const at::Tensor& weight,
                                  const std::optional<at::Tensor>& bias, const std::optional<at::Tensor>& other,
                                  const std::optional<std::string>& activation,
                                  std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                                  const std::optional<at::Tensor>& scale_b,
                                  const std::optional<at::Tensor>& scale_result, bool use_fast_accum);

// A linear product by the route the operand dtypes select (dense, int8, fp8),
// followed by the named epilogue steps.  Always returns a tensor of its own.
at::Tensor linear_epilogue(const at::Tensor& input, const std::optional<at::Tensor>& weight,
                           const std::optional<at::Tensor>& bias, const std::vector<std::string>& epilogue_ops,
                           const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                           const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args);

// linear_epilogue with a single cast step to `out_dtype`.
at::Tensor linear_out_dtype(const at::Tensor& input, const std::optional<at::Tensor>& weight,
                            const std::optional<at::Tensor>& bias, std::optional<c10::ScalarType> out_dtype);

}  // namespace zolvane::inductor
