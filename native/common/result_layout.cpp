/*
 * Gives a result the dimension nesting of a reference tensor: the strides are derived first, then
 * the result is returned as is, restrided or copied into them, while a meta result gets an empty
 * tensor of those strides.
 */
#include "common/result_layout.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <numeric>

namespace zolvane::utils {

std::vector<c10::SymInt> strides_nested_like(const at::Tensor& like, c10::SymIntArrayRef sizes) {
  const int64_t rank = like.dim();
  TORCH_CHECK(static_cast<int64_t>(sizes.size()) == rank, "strides_nested_like: expected ", rank, " sizes, got ",
              sizes.size());
  std::vector<int64_t> outer_to_inner(rank);
  std::iota(outer_to_inner.begin(), outer_to_inner.end(), 0);
  std::stable_sort(outer_to_inner.begin(), outer_to_inner.end(),
                   [&](int64_t a, int64_t b) { return like.sym_stride(a) > like.sym_stride(b); });
  std::vector<c10::SymInt> strides(rank);
  c10::SymInt step = 1;
  // Walks from the innermost dimension out. For `like` strides (1, 4) and sizes (3, 5), dimension
  // 0 gets 1, step becomes 3, and dimension 1 gets 3.
  for (auto it = outer_to_inner.rbegin(); it != outer_to_inner.rend(); ++it) {
    strides[*it] = step;
    // Counting a size of 0 as 1 keeps the strides outside it from collapsing to 0.
    step = step * sizes[*it].max(1);
  }
  return strides;
}

at::Tensor in_layout_of(const at::Tensor& result, const at::Tensor& like) {
  const std::vector<c10::SymInt> strides = strides_nested_like(like, result.sym_sizes());
  if (result.is_meta()) return at::empty_strided_symint(result.sym_sizes(), strides, result.options());
  const at::IntArrayRef sizes = result.sizes();
  std::vector<int64_t> wanted(strides.size());
  bool same_addressing = true;
  for (size_t d = 0; d < sizes.size(); ++d) {
    wanted[d] = strides[d].expect_int();
    same_addressing = same_addressing && (sizes[d] < 2 || result.stride(d) == wanted[d]);
  }
  if (result.strides() == at::IntArrayRef(wanted)) return result;
  // Strides of size-1 dimensions address nothing: restride instead of copying.
  if (same_addressing) return result.as_strided(sizes, wanted, result.storage_offset());
  return at::empty_strided(sizes, wanted, result.options()).copy_(result);
}

}  // namespace zolvane::utils
