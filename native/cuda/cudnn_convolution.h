#pragma once
// The fused convolution y = act(conv(x, w) + alpha * z + b) on its cuDNN paths.
// All functions take the same fifteen arguments: the output (preallocated,
// written in place), input, weight, bias and z (all defined), the factor of z,
// stride, padding and dilation (one entry per spatial dimension), groups, the
// three cuDNN flags, the activation and whether the bias takes part.
#include <ATen/core/Tensor.h>
#include <ATen/cudnn/cudnn-wrapper.h>

namespace zolvane::cuda {

void cudnn_convolution_add_act_out(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                                   const at::Tensor& bias, const at::Tensor& z, float alpha, at::IntArrayRef stride,
                                   at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                                   bool benchmark, bool deterministic, bool allow_tf32,
                                   cudnnActivationMode_t activation_mode, bool with_bias);

// Unfused form of the same sum built from PyTorch ops.
void raw_cudnn_convolution_add_act_fallback_out(const at::Tensor& output, const at::Tensor& input,
                                                const at::Tensor& weight, const at::Tensor& bias, const at::Tensor& z,
                                                float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                                                at::IntArrayRef dilation, int64_t groups, bool benchmark,
                                                bool deterministic, bool allow_tf32,
                                                cudnnActivationMode_t activation_mode, bool with_bias);

namespace cudnn {

// Dispatcher: graph API unless TORCH_CUDNN_V8_API_DISABLED, else the legacy API.
void raw_cudnn_convolution_add_act_out(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                                       const at::Tensor& bias, const at::Tensor& z, float alpha,
                                       at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                                       int64_t groups, bool benchmark, bool deterministic, bool allow_tf32,
                                       cudnnActivationMode_t activation_mode, bool with_bias);

// Legacy (descriptor and algorithm) API.
void raw_cudnn_convolution_add_act_out_v7(const at::Tensor& output, const at::Tensor& input,
                                          const at::Tensor& weight, const at::Tensor& bias, const at::Tensor& z,
                                          float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                                          at::IntArrayRef dilation, int64_t groups, bool benchmark,
                                          bool deterministic, bool allow_tf32,
                                          cudnnActivationMode_t activation_mode, bool with_bias);

}  // namespace cudnn

at::Tensor cudnn_convolution_bias_add_act(const at::Tensor& input_t, const at::Tensor& weight_t,
                                          const std::optional<at::Tensor>& bias_t,
                                          const std::optional<at::Tensor>& z_t,
                                          const std::optional<c10::Scalar>& alpha, at::IntArrayRef stride,
                                          at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                                          at::IntArrayRef output_padding, int64_t groups,
                                          const std::optional<std::string>& act);

}  // namespace zolvane::cuda
