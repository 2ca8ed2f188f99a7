// Op cuda_timestep_embedding: the sinusoidal timestep table of diffusion models,
// sines and cosines of t[k] * freq[j] in one kernel.

#include "cuda/cuda_timestep_embedding.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/library.h>
#include <torch/types.h>

#include "common/torch_compat.h"

namespace zolvane::cuda {

namespace {

// The row width 2 * dim is a 32-bit quantity in the kernels' launch math.
constexpr int64_t kMaxDim = int64_t{1} << 30;

template <typename T>
void launch(const at::Tensor& timesteps, const at::Tensor& out, int num_blocks, int64_t n, int64_t dim,
            double coefficient, double scale, bool flip_sin_to_cos) {
  const int64_t width = 2 * dim;
  const size_t table_bytes = static_cast<size_t>(width) * sizeof(float);
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream();
  at::Tensor scratch;
  if (table_bytes > at::cuda::getCurrentDeviceProperties()->sharedMemPerBlock) {
    scratch = at::empty({width}, timesteps.options().dtype(at::kFloat));
  }
  const cudaError_t err = LaunchTimestepEmbedding<T>(
      num_blocks, scratch.defined() ? 0 : table_bytes, stream, flip_sin_to_cos, n, dim, width,
      timesteps.const_data_ptr<T>(), timesteps.stride(0), coefficient, scale,
      scratch.defined() ? scratch.mutable_data_ptr<float>() : nullptr, out.mutable_data_ptr<float>());
  C10_CUDA_CHECK(err);
}

constexpr const char* kOp = "cuda_timestep_embedding";

// The timestep dtypes the kernels read, refused on every device alike.
void checkTimestepType(c10::ScalarType type) {
  const bool supported =
      type == at::kFloat || type == at::kHalf || type == at::kBFloat16 || type == at::kInt || type == at::kLong;
  TORCH_CHECK_NOT_IMPLEMENTED(supported, kOp, ": expected timesteps of dtype float32, float16, bfloat16, int32 or ",
                              "int64, got ", type);
}

// The same table computed with tensor ops, for timesteps that are not on a CUDA
// device: the frequencies in double precision rounded to float, the angles, sines
// and cosines in float, as the kernels compute them.
at::Tensor timestepEmbeddingWithTensorOps(const at::Tensor& timesteps, int64_t n, int64_t dim, double coefficient,
                                          double scale, bool flip_sin_to_cos) {
  const at::Tensor freq =
      (at::arange(dim, timesteps.options().dtype(at::kDouble)) * coefficient).exp_().mul_(scale).to(at::kFloat);
  const at::Tensor angles = timesteps.narrow(0, 0, n).to(at::kFloat).unsqueeze(1) * freq.unsqueeze(0);
  const at::Tensor sin = angles.sin();
  const at::Tensor cos = angles.cos();
  return flip_sin_to_cos ? at::cat({cos, sin}, 1) : at::cat({sin, cos}, 1);
}

// The table of the first n real (CPU or CUDA) timesteps, after the checks.
at::Tensor embedRows(const at::Tensor& timesteps, int64_t n, int64_t dim, c10::ScalarType dtype, double coefficient,
                     double scale, bool flip_sin_to_cos) {
  if (!timesteps.is_cuda()) {
    return timestepEmbeddingWithTensorOps(timesteps, n, dim, coefficient, scale, flip_sin_to_cos);
  }
  const c10::cuda::CUDAGuard guard(timesteps.device());
  at::Tensor out = at::empty({n, 2 * dim}, timesteps.options().dtype(dtype));
  int num_blocks = 0;
  {
    const cudaError_t err = elementwise::GetNumBlocks(dim, &num_blocks);
    TORCH_CHECK(err == cudaSuccess, "cuda_timestep_embedding: expected the device query for the grid size to ",
                "succeed, got ", cudaGetErrorString(err));
  }
  switch (timesteps.scalar_type()) {
    case at::kFloat:
      launch<float>(timesteps, out, num_blocks, n, dim, coefficient, scale, flip_sin_to_cos);
      break;
    case at::kHalf:
      launch<c10::Half>(timesteps, out, num_blocks, n, dim, coefficient, scale, flip_sin_to_cos);
      break;
    case at::kBFloat16:
      launch<c10::BFloat16>(timesteps, out, num_blocks, n, dim, coefficient, scale, flip_sin_to_cos);
      break;
    case at::kInt:
      launch<int>(timesteps, out, num_blocks, n, dim, coefficient, scale, flip_sin_to_cos);
      break;
    case at::kLong:
      launch<int64_t>(timesteps, out, num_blocks, n, dim, coefficient, scale, flip_sin_to_cos);
      break;
    default:
      checkTimestepType(timesteps.scalar_type());
  }
  return out;
}

}  // namespace

at::Tensor cuda_timestep_embedding(const at::Tensor& timesteps, const c10::SymInt& n, int64_t dim,
                                   int64_t /*start*/, int64_t /*end*/, c10::ScalarType dtype, c10::Device /*device*/,
                                   bool /*pin_memory*/, double mul_scalar, double div_scalar, double scale,
                                   bool flip_sin_to_cos) {
  TORCH_CHECK(timesteps.dim() == 1, kOp, ": expected 1-D timesteps, got a tensor of shape ", timesteps.sym_sizes());
  TORCH_CHECK_NOT_IMPLEMENTED(dtype == torch::kFloat, kOp, ": expected dtype float32 for the embedding, got ", dtype);
  TORCH_CHECK(dim < kMaxDim, kOp, ": dim must be below 2^30, got ", dim);
  TORCH_SYM_CHECK(n.sym_ge(0).sym_and(c10::SymBool(dim >= 0)), kOp, ": n and dim must be non-negative, got n=", n,
                  " and dim=", dim);
  // Only the first n timesteps are read: there must be that many.  The count
  // is a symbol under dynamic shapes (callers pass the timesteps' length): a
  // plain int would make every batch size a graph of its own.
  TORCH_SYM_CHECK(timesteps.sym_size(0).sym_ge(n), kOp, ": n (", n, ") exceeds the number of timesteps (",
                  timesteps.sym_size(0), ")");
  // The kernels' dtypes, on meta too: what a compiler traces must be what runs.
  checkTimestepType(timesteps.scalar_type());
  if (timesteps.is_meta()) return at::empty_symint({n, 2 * dim}, timesteps.options().dtype(dtype));
  return embedRows(timesteps, n.guard_int(__FILE__, __LINE__), dim, dtype, mul_scalar / div_scalar, scale,
                   flip_sin_to_cos);
}

}  // namespace zolvane::cuda

TORCH_LIBRARY_FRAGMENT(zolvane_cuda, m) {
  m.def("cuda_timestep_embedding(Tensor timesteps, SymInt n, int dim, int start, int end, ScalarType dtype, Device device, bool pin_memory, float mul_scalar, float div_scalar, float scale, bool flip_sin_to_cos) -> Tensor",
        {zolvane::compat::kFixedStrideOrderTag});
}

#define ZOLVANE_TIMESTEP_EMBEDDING_IMPL(m)                                                                          \
  m.impl("cuda_timestep_embedding",                                                                                 \
         [](const at::Tensor& timesteps, c10::SymInt n, int64_t dim, int64_t start, int64_t end,                    \
            c10::ScalarType dtype, c10::Device device, bool pin_memory, double mul_scalar, double div_scalar,       \
            double scale, bool flip_sin_to_cos) {                                                                   \
           return zolvane::cuda::cuda_timestep_embedding(timesteps, n, dim, start, end, dtype, device, pin_memory,  \
                                                         mul_scalar, div_scalar, scale, flip_sin_to_cos);           \
         });

TORCH_LIBRARY_IMPL(zolvane_cuda, DefaultBackend, m) { ZOLVANE_TIMESTEP_EMBEDDING_IMPL(m) }

TORCH_LIBRARY_IMPL(zolvane_cuda, Meta, m) { ZOLVANE_TIMESTEP_EMBEDDING_IMPL(m) }
