#include "cuda/device_fill.cuh"

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>

namespace zolvane::cuda {
namespace {

__global__ void fill_kernel(float* out, int64_t n, float value) {
  for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < n;
       i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
    out[i] = value;
  }
}

}  // namespace

void device_fill_(at::Tensor& out, float value) {
  TORCH_CHECK(out.is_cuda(), "device_fill_: expected a CUDA tensor");
  TORCH_CHECK(out.scalar_type() == at::kFloat && out.is_contiguous(),
              "device_fill_: expected a contiguous float32 tensor");
  const int64_t n = out.numel();
  if (n == 0) return;
  c10::cuda::CUDAGuard guard(out.device());
  constexpr int threads = 256;
  const int blocks = static_cast<int>(std::min<int64_t>((n + threads - 1) / threads, 65535));
  fill_kernel<<<blocks, threads, 0, at::cuda::getCurrentCUDAStream()>>>(out.data_ptr<float>(), n, value);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
}

}  // namespace zolvane::cuda
