// Grid size of the timestep-embedding kernels.
#include <gtest/gtest.h>

#include "cuda/cuda_timestep_embedding.h"

namespace {

using zolvane::elementwise::NumBlocksFor;

TEST(TimestepGrid, OneBlockPerColumnBlockCappedAtThirtyTwoWaves) {
  EXPECT_EQ(NumBlocksFor(0, 108, 2048), 1);      // nothing to do: still one block
  EXPECT_EQ(NumBlocksFor(1, 108, 2048), 1);
  EXPECT_EQ(NumBlocksFor(256, 108, 2048), 1);
  EXPECT_EQ(NumBlocksFor(257, 108, 2048), 2);
  EXPECT_EQ(NumBlocksFor(int64_t{1} << 40, 108, 2048), 27648);  // 108 * 2048 / 256 * 32
  // The division comes before the multiplication.
  EXPECT_EQ(NumBlocksFor(int64_t{1} << 40, 1, 300), 32);
}

}  // namespace
