#pragma once
// Plan-cache key of the graph-API fused convolution: the convolution's
// parameters plus everything else the operation graph and its plan depend on.
// Compared and hashed by bytes, so alpha 0.0 and -0.0 are different keys and
// two calls share a plan only when their data pointers have equal alignments.
#include <ATen/core/Tensor.h>
#include <ATen/native/ConvUtils.h>

#include <cstdint>

#include "cuda/cudnn_utils.h"

namespace zolvane::cuda::cudnn {

struct CacheKeyFused {
  ConvolutionParams params;
  uint8_t x_alignment;
  uint8_t w_alignment;
  uint8_t y_alignment;
  uint8_t z_alignment;
  uint8_t b_alignment;
  float alpha;
  cudnnPointwiseMode_t activation_mode;
  bool with_bias;
};

// Largest of 1, 2, 4, 8, 16, 32 that divides the data address.
inline uint8_t getAlignment(const at::Tensor& t) {
  const auto address = reinterpret_cast<uintptr_t>(t.const_data_ptr());
  uint8_t alignment = 1;
  while (alignment < 32 && address % (alignment * 2) == 0) {
    alignment *= 2;
  }
  return alignment;
}

struct CacheKeyFusedWrapper : ParamsWrapper<CacheKeyFused> {
  CacheKeyFusedWrapper(const at::Tensor& y, const at::Tensor& x, const at::Tensor& w, const at::Tensor& z,
                       const at::Tensor& b, float alpha, at::IntArrayRef padding, at::IntArrayRef stride,
                       at::IntArrayRef dilation, int64_t groups, bool deterministic, bool allow_tf32,
                       cudnnPointwiseMode_t activation_mode, bool with_bias) {
    // The base constructor has zero-filled every byte, padding included.
    const auto memory_format = at::native::cudnn_conv_suggest_memory_format(x, w);
    setConvolutionParams(&pod.params, x, w, padding, stride, dilation, groups, deterministic, allow_tf32,
                         memory_format);
    pod.x_alignment = getAlignment(x);
    pod.y_alignment = getAlignment(y);
    pod.w_alignment = getAlignment(w);
    pod.z_alignment = getAlignment(z);
    pod.b_alignment = getAlignment(b);
    pod.alpha = alpha;
    pod.activation_mode = activation_mode;
    pod.with_bias = with_bias;
  }
};

}  // namespace zolvane::cuda::cudnn
