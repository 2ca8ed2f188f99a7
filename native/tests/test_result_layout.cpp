// One result layout on every path: strides nested as a reference tensor's, and
// the cheapest way to get a computed result there.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <vector>

#include "common/result_layout.h"

namespace {

using zolvane::utils::in_layout_of;
using zolvane::utils::strides_nested_like;

std::vector<int64_t> concrete(const std::vector<c10::SymInt>& strides) {
  std::vector<int64_t> out;
  for (const auto& s : strides) out.push_back(s.expect_int());
  return out;
}

TEST(ResultLayout, StridesNestAsTheReferenceDoes) {
  const auto head_major = at::empty({2, 6, 3, 8}).transpose(1, 2);  // (2, 3, 6, 8) in (2, 6, 3, 8) memory
  const std::vector<c10::SymInt> sizes{2, 3, 6, 5};                // another last size
  EXPECT_EQ(concrete(strides_nested_like(head_major, sizes)), (std::vector<int64_t>{90, 5, 15, 1}));
  EXPECT_EQ(concrete(strides_nested_like(at::empty({2, 3, 6, 8}), sizes)), (std::vector<int64_t>{90, 30, 5, 1}));
  // Ties keep dimension order; a size-0 dimension still gives the others strides.
  const auto broadcast = at::empty({1, 3}).expand({4, 3});
  EXPECT_EQ(concrete(strides_nested_like(broadcast, std::vector<c10::SymInt>{4, 0})), (std::vector<int64_t>{1, 4}));
}

TEST(ResultLayout, KeepsRestridesOrCopies) {
  const auto like = at::empty({2, 6, 3, 8}).transpose(1, 2);
  const auto matching = at::randn({2, 6, 3, 8}).transpose(1, 2);
  EXPECT_TRUE(in_layout_of(matching, like).is_same(matching));

  // Strides of size-1 dimensions address nothing: a view with the wanted
  // strides, not a copy.
  const auto odd_stride = at::randn({2, 1, 6, 8}).as_strided({2, 1, 6, 8}, {48, 999, 8, 1});
  const auto restrided = in_layout_of(odd_stride, at::empty({2, 1, 6, 8}));
  EXPECT_EQ(restrided.data_ptr(), odd_stride.data_ptr());
  EXPECT_EQ(restrided.strides(), (std::vector<int64_t>{48, 48, 8, 1}));

  const auto contiguous = at::randn({2, 3, 6, 8});
  const auto copied = in_layout_of(contiguous, like);
  EXPECT_EQ(copied.strides(), like.strides());
  EXPECT_TRUE(at::equal(copied, contiguous));

  const auto meta = in_layout_of(at::empty({2, 3, 6, 8}, at::kMeta), like.to(at::kMeta));
  EXPECT_TRUE(meta.is_meta());
  EXPECT_EQ(meta.strides(), like.strides());
}

}  // namespace
