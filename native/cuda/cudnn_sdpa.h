#pragma once
// Op cudnn_scaled_dot_product_attention: cuDNN's fused attention when the inputs
// qualify, PyTorch's standard attention otherwise.

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>

namespace zolvane::utils {

template <int Major, int Minor>
struct SMVersion {
  static constexpr int major = Major;
  static constexpr int minor = Minor;
};

// Whether compute capability (major, minor) lies between the two bounds, both
// included, compared lexicographically.
template <typename Lower, typename Upper>
bool check_sm_version(int major, int minor) {
  const bool above = major > Lower::major || (major == Lower::major && minor >= Lower::minor);
  const bool below = major < Upper::major || (major == Upper::major && minor <= Upper::minor);
  return above && below;
}

}  // namespace zolvane::utils

namespace zolvane::cuda {

at::Tensor cudnn_scaled_dot_product_attention(const at::Tensor& query_, const at::Tensor& key,
                                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask_,
                                              double dropout_p, bool is_causal, std::optional<double> scale);

namespace detail {

struct sdp_params {
  at::Tensor query;
  at::Tensor key;
  at::Tensor value;
  std::optional<at::Tensor> attn_mask;
  double dropout;
  bool is_causal;
};

// What the eligibility checks read of the machine: the current device's compute
// capability and the loaded cuDNN's version number (e.g. 90100 for 9.1.0).
struct CudnnAttentionEnvironment {
  int sm_major;
  int sm_minor;
  int64_t cudnn_version;
};

// The checks of inputs already known to be on CUDA, in their fixed order
// (hardware, rank, agreeing batch/head/length sizes, shapes, layout, nesting,
// grad, dtypes); the first refusal stops them and, when `debug`, warns why.
bool cudnn_attention_eligible(const sdp_params& params, const CudnnAttentionEnvironment& env, bool debug);

// All checks: first that query, key and value are on CUDA (so CPU and meta inputs never
// query a device), then the above against the current device and the loaded cuDNN.
bool can_use_cudnn_attention(const sdp_params& params, bool debug);

}  // namespace detail
}  // namespace zolvane::cuda
