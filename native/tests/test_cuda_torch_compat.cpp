// Bindings of PyTorch C++ APIs that moved between releases.
#include <gtest/gtest.h>

#include <ATen/Context.h>

#include "common/torch_compat.h"

namespace {

// Checks that the compat readers follow the setters of the two cuBLAS reduced-precision switches
// on the global ATen context. The two always get opposite values, so a reader tied to the wrong
// switch would fail. Because the context is process-wide, both earlier values are saved first and
// restored at the end.
TEST(TorchCompat, ReducedPrecisionSwitchesReadAsBooleans) {
  auto& context = at::globalContext();
  const bool fp16_before = zolvane::compat::allowFP16ReductionCuBLAS();
  const bool bf16_before = zolvane::compat::allowBF16ReductionCuBLAS();
  context.setAllowFP16ReductionCuBLAS(false);
  context.setAllowBF16ReductionCuBLAS(true);
  EXPECT_FALSE(zolvane::compat::allowFP16ReductionCuBLAS());
  EXPECT_TRUE(zolvane::compat::allowBF16ReductionCuBLAS());
  context.setAllowFP16ReductionCuBLAS(true);
  context.setAllowBF16ReductionCuBLAS(false);
  EXPECT_TRUE(zolvane::compat::allowFP16ReductionCuBLAS());
  EXPECT_FALSE(zolvane::compat::allowBF16ReductionCuBLAS());
  context.setAllowFP16ReductionCuBLAS(fp16_before);
  context.setAllowBF16ReductionCuBLAS(bf16_before);
}

}  // namespace
