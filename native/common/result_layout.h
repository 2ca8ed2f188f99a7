#pragma once
// One layout for an op's result on every path.  An op whose real kernel picks
// its output layout per device or backend (PyTorch's attention, say) reports
// another layout on meta than on the CPU, and a compiler that traced the meta
// result then rejects the real one.  These helpers pin the layout down.

#include <ATen/core/Tensor.h>
#include <c10/core/SymInt.h>

#include <vector>

namespace zolvane::utils {

// Dense strides for a tensor of `sizes` whose dimensions nest as those of `like`
// do: the largest stride of `like` outermost, ties in dimension order.  `sizes`
// has the rank of `like`.
std::vector<c10::SymInt> strides_nested_like(const at::Tensor& like, c10::SymIntArrayRef sizes);

// `result` laid out with `strides_nested_like(like, result sizes)`: a new empty
// tensor on meta; on a device `result` itself when its strides already match
// (size-1 dimensions aside), else a copy.
at::Tensor in_layout_of(const at::Tensor& result, const at::Tensor& like);

}  // namespace zolvane::utils
