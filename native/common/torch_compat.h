#pragma once
// Bindings to ATen entry points whose form changed between torch releases.  Each
// section names what it binds; native code calls these instead of the raw op.

#include <ATen/ATen.h>

#include <optional>

namespace zolvane::compat {

// ---- aten::_scaled_mm ------------------------------------------------------
// The pinned torch requires float32 scales (one element for tensor-wise scaling)
// and returns the product alone.  Callers here pass optional scales of any
// floating dtype; a missing scale means 1.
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
