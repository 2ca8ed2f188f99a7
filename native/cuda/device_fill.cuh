#pragma once
#include <ATen/core/Tensor.h>

namespace zolvane::cuda {

// Fills a contiguous float32 CUDA tensor with `value` on the current stream.
// A minimal device routine used to check that device code, the CUDA runtime and
// torch's CUDA library link into the module.
void device_fill_(at::Tensor& out, float value);

}  // namespace zolvane::cuda
