#pragma once
// Sinusoidal timestep embedding: host entry of the op and the launchers of its
// CUDA kernels.

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>
#include <c10/core/SymInt.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>

namespace zolvane::elementwise {

inline constexpr int kBlockSize = 256;
inline constexpr int kNumWaves = 32;

// Grid size for `n` work items on a device with `sm_count` multiprocessors of
// `threads_per_sm` resident threads: at most kNumWaves full waves, at least one block.
inline int NumBlocksFor(int64_t n, int sm_count, int threads_per_sm) {
  const int cap = sm_count * threads_per_sm / kBlockSize * kNumWaves;
  const int64_t needed = (n + kBlockSize - 1) / kBlockSize;
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(needed, cap)));
}

// The same for the current device; returns the first failing runtime status.
cudaError_t GetNumBlocks(int64_t n, int* num_blocks);

}  // namespace zolvane::elementwise

namespace zolvane::cuda {

// Launches the shared-memory form (frequency table in dynamic shared memory of
// `shared_bytes`) when `scratch` is null, else the form whose table lives in
// `scratch`; returns the launch status.
template <typename T>
cudaError_t LaunchTimestepEmbedding(int num_blocks, size_t shared_bytes, cudaStream_t stream, bool flip_sin_to_cos,
                                    int64_t n, int64_t dim, int64_t row_stride, const T* timesteps,
                                    int64_t timestep_stride, double coefficient, double scale, float* scratch,
                                    float* out);

// `n` is a symbol under dynamic shapes (the timesteps' length).
at::Tensor cuda_timestep_embedding(const at::Tensor& timesteps, const c10::SymInt& n, int64_t dim, int64_t start,
                                   int64_t end, c10::ScalarType dtype, c10::Device device, bool pin_memory,
                                   double mul_scalar, double div_scalar, double scale, bool flip_sin_to_cos);

}  // namespace zolvane::cuda
