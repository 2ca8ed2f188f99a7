// CUDA kernels of the timestep embedding: one thread per frequency column, the
// frequency computed once and reused for every timestep.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include "cuda/cuda_timestep_embedding.h"

namespace zolvane::elementwise {

cudaError_t GetNumBlocks(int64_t n, int* num_blocks) {
  int dev = 0;
  cudaError_t err = cudaGetDevice(&dev);
  if (err != cudaSuccess) return err;
  int sm_count = 0;
  err = cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, dev);
  if (err != cudaSuccess) return err;
  int threads_per_sm = 0;
  err = cudaDeviceGetAttribute(&threads_per_sm, cudaDevAttrMaxThreadsPerMultiProcessor, dev);
  if (err != cudaSuccess) return err;
  *num_blocks = NumBlocksFor(n, sm_count, threads_per_sm);
  return cudaSuccess;
}

}  // namespace zolvane::elementwise

namespace zolvane::cuda {

extern __shared__ __align__(16) unsigned char shared_buf[];

namespace {

// Timesteps are read through the read-only data cache.
template <typename T>
__device__ float loadTimestep(const T* p) {
  return static_cast<float>(__ldg(p));
}
template <>
__device__ float loadTimestep<c10::Half>(const c10::Half* p) {
  return static_cast<float>(c10::Half(__ldg(reinterpret_cast<const unsigned short*>(p)), c10::Half::from_bits()));
}
template <>
__device__ float loadTimestep<c10::BFloat16>(const c10::BFloat16* p) {
  return static_cast<float>(
      c10::BFloat16(__ldg(reinterpret_cast<const unsigned short*>(p)), c10::BFloat16::from_bits()));
}

// Both steps walk the same column sequence, so every thread reads back only the
// table entries it wrote itself and no barrier is needed.  The table is indexed
// by the global column, hence sized for all columns in every block.
template <typename OUT, typename T>
__device__ void timestepEmbeddingBody(float* table, bool flip_sin_to_cos, int64_t n, int64_t dim, int64_t row_stride,
                                      const T* __restrict__ timesteps, int64_t timestep_stride, double coefficient,
                                      double scale, OUT* out) {
  const int64_t gid = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t step = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t j = gid; j < dim; j += step) {
    table[j] = static_cast<float>(exp(static_cast<double>(static_cast<float>(j)) * coefficient) * scale);
  }
  for (int64_t j = gid; j < dim; j += step) {
    const float freq = table[j];
    for (int64_t k = 0; k < n; ++k) {
      const float x = loadTimestep(timesteps + k * timestep_stride) * freq;
      const float s = __sinf(x);
      const float c = __cosf(x);
      OUT* row = out + k * row_stride;
      row[j] = flip_sin_to_cos ? c : s;
      row[dim + j] = flip_sin_to_cos ? s : c;
    }
  }
}

}  // namespace

template <typename OUT, typename T>
__global__ void TimestepEmbeddingSMemImpl(bool flip_sin_to_cos, int64_t n, int64_t dim, int64_t row_stride,
                                          const T* timesteps, int64_t timestep_stride, double coefficient,
                                          double scale, OUT* out) {
  timestepEmbeddingBody<OUT, T>(reinterpret_cast<float*>(shared_buf), flip_sin_to_cos, n, dim, row_stride, timesteps,
                                timestep_stride, coefficient, scale, out);
}

template <typename OUT, typename T>
__global__ void NaiveTimestepEmbeddingImpl(bool flip_sin_to_cos, int64_t n, int64_t dim, int64_t row_stride,
                                           const T* timesteps, int64_t timestep_stride, double coefficient,
                                           double scale, float* table, OUT* out) {
  timestepEmbeddingBody<OUT, T>(table, flip_sin_to_cos, n, dim, row_stride, timesteps, timestep_stride, coefficient,
                                scale, out);
}

template <typename T>
cudaError_t LaunchTimestepEmbedding(int num_blocks, size_t shared_bytes, cudaStream_t stream, bool flip_sin_to_cos,
                                    int64_t n, int64_t dim, int64_t row_stride, const T* timesteps,
                                    int64_t timestep_stride, double coefficient, double scale, float* scratch,
                                    float* out) {
  if (scratch == nullptr) {
    TimestepEmbeddingSMemImpl<float, T><<<num_blocks, elementwise::kBlockSize, shared_bytes, stream>>>(
        flip_sin_to_cos, n, dim, row_stride, timesteps, timestep_stride, coefficient, scale, out);
  } else {
    NaiveTimestepEmbeddingImpl<float, T><<<num_blocks, elementwise::kBlockSize, 0, stream>>>(
        flip_sin_to_cos, n, dim, row_stride, timesteps, timestep_stride, coefficient, scale, scratch, out);
  }
  return cudaGetLastError();
}

#define ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(T)                                                                  \
  template cudaError_t LaunchTimestepEmbedding<T>(int, size_t, cudaStream_t, bool, int64_t, int64_t, int64_t,     \
                                                  const T*, int64_t, double, double, float*, float*);

ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(float)
ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(c10::Half)
ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(c10::BFloat16)
ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(int)
ZOLVANE_INSTANTIATE_TIMESTEP_EMBEDDING(int64_t)

}  // namespace zolvane::cuda
