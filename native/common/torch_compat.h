#pragma once
// The one place where the native code binds PyTorch C++ APIs whose name, type or
// signature moved between releases.  Everything else calls these names.

#include <ATen/Context.h>
#include <ATen/ThreadLocalPythonObjects.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/enum_tag.h>

#include <optional>
#include <string>

namespace zolvane::compat {

// Op tags: at::Tag enumerators are generated from a sorted list, so their numeric
// values change between releases.  The GEMM, timestep and attention ops ask
// compilers to keep the strides of their inputs as traced.
inline constexpr at::Tag kFixedStrideOrderTag = at::Tag::needs_fixed_stride_order;

// Reduced-precision reductions for 16-bit GEMMs: a three-way option in current
// releases (reduced precision with or without split-K, or neither); only "allowed
// with split-K" is the old `true`.
inline bool allowFP16ReductionCuBLAS() {
  return at::globalContext().allowFP16ReductionCuBLAS() ==
         at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK;
}
inline bool allowBF16ReductionCuBLAS() {
  return at::globalContext().allowBF16ReductionCuBLAS() ==
         at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK;
}

// Older releases alerted here when deterministic algorithms were requested but
// CUBLAS_WORKSPACE_CONFIG did not make cuBLAS deterministic; current releases
// set up deterministic cuBLAS workspaces themselves and dropped the alert.
inline void alertCuBLASConfigNotDeterministic() {}

// PyTorch's per-thread store of Python objects.
inline bool tlsPythonObjectPresent(const std::string& key) {
  return at::impl::ThreadLocalPythonObjects::contains(key) &&
         at::impl::ThreadLocalPythonObjects::get(key) != nullptr;
}
inline const std::shared_ptr<c10::SafePyObject>& tlsPythonObject(const std::string& key) {
  return at::impl::ThreadLocalPythonObjects::get(key);
}

}  // namespace zolvane::compat

#include <ATen/ops/_scaled_dot_product_cudnn_attention_native.h>

namespace zolvane::compat {

// PyTorch's native cuDNN attention.  Current releases take an attention bias
// (none here: the op never hands cuDNN a mask) and a debug-mask flag, and return
// nine values; the attention output comes first.
inline at::Tensor cudnnAttentionForward(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                        double dropout_p, bool is_causal, bool compute_log_sumexp,
                                        std::optional<double> scale) {
  return std::get<0>(at::native::_scaled_dot_product_cudnn_attention_cuda(
      query, key, value, /*attn_bias=*/std::nullopt, compute_log_sumexp, dropout_p, is_causal,
      /*return_debug_mask=*/false, scale));
}

}  // namespace zolvane::compat

#include <ATen/ops/_scaled_mm.h>
#include <ATen/ops/ones.h>

namespace zolvane::compat {

// aten::_scaled_mm.  Since torch 2.5 the scales are required float32 tensors (one
// element for tensor-wise scaling) and the op returns the product alone (earlier:
// optional scales and an (output, amax) pair).  Callers pass optional scales of
// any floating dtype; a missing scale means 1.
inline at::Tensor scaledMmScale(const std::optional<at::Tensor>& scale, const at::Tensor& like) {
  if (!scale.has_value()) return at::ones({1}, like.options().dtype(at::kFloat));
  return scale->scalar_type() == at::kFloat ? *scale : scale->to(at::kFloat);
}

inline at::Tensor scaled_mm(const at::Tensor& mat1, const at::Tensor& mat2, const std::optional<at::Tensor>& bias,
                            std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                            const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                            bool use_fast_accum) {
  std::optional<at::Tensor> result_scale;
  if (scale_result.has_value()) result_scale = scaledMmScale(scale_result, mat1);
  return at::_scaled_mm(mat1, mat2, scaledMmScale(scale_a, mat1), scaledMmScale(scale_b, mat1), bias, result_scale,
                        out_dtype, use_fast_accum);
}

}  // namespace zolvane::compat
