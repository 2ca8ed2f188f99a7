#pragma once
// Shared description of a cuDNN convolution call: the byte-compared record that
// keys both the legacy algorithm cache and the graph path's plan cache, the dtype
// mapping to cuDNN, and the texts that describe a failing call.
#include <ATen/core/Tensor.h>
#include <ATen/cudnn/cudnn-wrapper.h>
#include <c10/core/MemoryFormat.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

namespace zolvane::cuda::cudnn {

// 32-bit FNV-1a over raw bytes, zero-extended to size_t.
inline size_t fnv1a_hash(const void* data, size_t size) {
  auto bytes = static_cast<const uint8_t*>(data);
  uint32_t value = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) {
    value ^= bytes[i];
    value *= 0x01000193u;
  }
  return static_cast<size_t>(value);
}

// Hashing and equality read every byte, the gaps between fields included, so a
// record is always zero-filled before its fields are set.
struct ConvolutionParams {
  c10::DeviceIndex device_id;
  cudnnDataType_t dataType;
  int input_size[5];
  uint8_t input_dim;
  c10::MemoryFormat memory_format;
  int weight_size[5];
  int padding[3];
  int stride[3];
  int dilation[3];
  int64_t groups;
  bool deterministic;
  bool allow_tf32;
};
static_assert(std::is_trivially_copyable_v<ConvolutionParams>);

template <typename T>
struct ParamsHash {
  static_assert(std::is_trivially_copyable_v<T>);
  size_t operator()(const T& params) const { return fnv1a_hash(&params, sizeof(T)); }
};

template <typename T>
struct ParamsEqual {
  static_assert(std::is_trivially_copyable_v<T>);
  bool operator()(const T& a, const T& b) const { return std::memcmp(&a, &b, sizeof(T)) == 0; }
};

// A plain record compared and hashed by its bytes: zero-filled on construction
// so that padding never differs between equal keys.
template <typename T>
struct ParamsWrapper {
  static_assert(std::is_trivially_copyable_v<T>);
  T pod;

  ParamsWrapper() { std::memset(&pod, 0, sizeof(pod)); }
  ParamsWrapper(const ParamsWrapper& other) { std::memcpy(&pod, &other.pod, sizeof(pod)); }
  ParamsWrapper& operator=(const ParamsWrapper& other) {
    std::memcpy(&pod, &other.pod, sizeof(pod));
    return *this;
  }
  bool operator==(const ParamsWrapper& other) const {
    return std::memcmp(&pod, &other.pod, sizeof(pod)) == 0;
  }
};

template <typename Wrapper>
struct ParamsWrapperHash {
  size_t operator()(const Wrapper& key) const { return fnv1a_hash(&key.pod, sizeof(key.pod)); }
};

// Sizes, padding, stride and dilation are narrowed to 32 bits; lists of padding,
// stride and dilation hold one entry per spatial dimension (at most three).
void setConvolutionParams(
    ConvolutionParams* params,
    const at::Tensor& input,
    const at::Tensor& weight,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    at::MemoryFormat memory_format);

cudnnDataType_t getCudnnDataTypeFromScalarType(at::ScalarType dtype);
cudnnDataType_t getCudnnDataType(const at::Tensor& tensor);

// Final pointwise operation of the graph path for a legacy activation mode.
cudnnPointwiseMode_t getCudnnPointwiseMode(cudnnActivationMode_t mode);

// A Python script that should reproduce a failing convolution.
std::string repro_from_args(const ConvolutionParams& params);

std::ostream& operator<<(std::ostream& out, const ConvolutionParams& params);

}  // namespace zolvane::cuda::cudnn
