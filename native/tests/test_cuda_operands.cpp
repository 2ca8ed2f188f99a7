// How GEMM operands are presented to cuBLAS, and what the fused cuBLASLt addmm
// absorbs: pure tensor logic, checked on CPU tensors.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "capture_warnings.h"
#include "cuda/cublas_gemm.h"

namespace {

using namespace zolvane::cuda::detail;
using zolvane::testing::errorOf;

// Checks how tensors are turned into the column-major description BLAS expects, and which extra
// terms the fused GEMM can take in. A factor is either borrowed with a transpose letter and
// leading dimension or, when its strides cannot be described that way, copied; is_same tells the
// two apart. cublasCommonArgs does this for both factors and also swaps them when the result is
// row-major. The later tests cover the operand checks, the choice between the fused and the plain
// path, and the plan that assigns self and other to the bias and addend slots.
TEST(CommonArgs, RowMajorResultSwapsTheFactors) {
  const auto mat1 = at::randn({4, 6});
  const auto mat2 = at::randn({6, 5});
  auto result = at::empty({4, 5});
  cublasCommonArgs args(mat1, mat2, result);
  EXPECT_TRUE(args.transpose_result);
  // cuBLAS computes result^T = mat2^T mat1^T: m and n are the result's columns and rows.
  EXPECT_EQ(args.m, 5);
  EXPECT_EQ(args.n, 4);
  EXPECT_EQ(args.k, 6);
  EXPECT_TRUE(args.mata->is_same(mat2));
  EXPECT_TRUE(args.matb->is_same(mat1));
  EXPECT_EQ(args.transa, 'n');
  EXPECT_EQ(args.transb, 'n');
  // Row-major mat2 (6x5) read column by column is already its transpose, 5x6 with columns 5
  // elements apart. So mat2^T goes in as 'n' with lda 5, and mat1^T likewise with ldb 6.
  EXPECT_EQ(args.lda, 5);
  EXPECT_EQ(args.ldb, 6);
  EXPECT_EQ(args.result_ld, 5);
  EXPECT_TRUE(args.result->is_same(result));
}

TEST(CommonArgs, TransposedWeightIsPassedTransposedWithoutCopy) {
  const auto x = at::randn({8, 16});
  const auto weight = at::randn({32, 16});
  const auto weight_t = weight.t();  // the args borrow it
  auto result = at::empty({8, 32});
  cublasCommonArgs args(x, weight_t, result);
  // The first factor must be weight_t^T, the 32x16 weight. Its row-major memory reads as a 16x32
  // column-major matrix with leading dimension 16, hence 't' and lda 16.
  EXPECT_EQ(args.transa, 't');
  EXPECT_EQ(args.transb, 'n');
  EXPECT_EQ(args.lda, 16);
  EXPECT_EQ(args.mata->data_ptr(), weight.data_ptr());
}

TEST(Prepare, ColumnSliceOfWiderMatrixIsBorrowedWithItsLeadingDimension) {
  const auto wide = at::randn({4, 10});
  const auto slice = wide.narrow(1, 2, 3);  // strides (10, 1)
  bool transpose = false;
  const auto prepared = prepare_matrix_for_cublas(slice, transpose, /*transpose_result=*/true);
  // The flag reports row-major storage, not the final letter: for a transposed result
  // cublasCommonArgs inverts it, so such a factor goes in as 'n'.
  EXPECT_TRUE(transpose);
  EXPECT_TRUE(prepared->is_same(slice));

  const auto mat2 = at::randn({3, 5});
  auto result = at::empty({4, 5});
  cublasCommonArgs args(slice, mat2, result);
  // The distance between rows is that of the wide matrix, 10, not the slice's own 3 columns. The
  // slice is mat1 and lands in matb because the factors are swapped.
  EXPECT_EQ(args.ldb, 10);
  EXPECT_TRUE(args.matb->is_same(slice));
}

TEST(Prepare, UndescribableLayoutIsCopiedContiguous) {
  const auto base = at::randn({6, 8});
  // Taking every second row and column of a 6x8 matrix gives 3x4 with strides 8 * 2 = 16 and 1 * 2
  // = 2. BLAS needs a step of 1 along one dimension, and neither has it.
  const auto strided = base.slice(0, 0, 6, 2).slice(1, 0, 8, 2);  // strides (16, 2)
  bool transpose = false;
  const auto prepared = prepare_matrix_for_cublas(strided, transpose);
  // The flag describes the copy, which is contiguous and therefore row-major.
  EXPECT_TRUE(transpose);
  EXPECT_FALSE(prepared->is_same(strided));
  EXPECT_TRUE(prepared->is_contiguous());
  EXPECT_TRUE(at::equal(*prepared, strided));
}

TEST(Prepare, ConjugateFactorIsResolvedOnlyWhenUntransposed) {
  // conj() only marks the view and leaves the data alone. BLAS has a letter for conjugate and
  // transpose together but none for conjugate alone, so whether a copy is needed depends on the
  // final transposition.
  const auto z = at::randn({4, 4}, at::kComplexFloat).conj();  // a conjugate view, row-major
  bool transpose = false;
  // Ends up transposed for cuBLAS: passed as 'c', no copy.
  const auto kept = prepare_matrix_for_cublas(z, transpose, /*transpose_result=*/false);
  EXPECT_TRUE(transpose);
  EXPECT_TRUE(kept->is_same(z));
  EXPECT_TRUE(kept->is_conj());
  // Untransposed: resolved into an owned copy.
  const auto resolved = prepare_matrix_for_cublas(z, transpose, /*transpose_result=*/true);
  EXPECT_FALSE(resolved->is_conj());
  EXPECT_FALSE(resolved->is_same(z));

  const auto mat2 = at::randn({4, 4}, at::kComplexFloat);
  auto result = at::empty({4, 4}, at::kComplexFloat).t();  // column-major result: not transposed
  cublasCommonArgs args(z, mat2, result);
  EXPECT_FALSE(args.transpose_result);
  EXPECT_EQ(args.transa, 'c');
}

TEST(PrepareBatch, BroadcastFactorIsCloned) {
  const auto row = at::randn({1, 1, 6});
  // All rows share the same six elements, so there is no leading dimension of at least 6 that
  // describes them. The clone gets real rows: strides 4 * 6 = 24, then 6, then 1.
  const auto broadcast = row.expand({3, 4, 6});  // strides (0, 0, 1)
  bool transpose = false;
  int64_t ld = 0;
  const auto prepared = prepare_batch_matrix_for_cublas(broadcast, transpose, ld, /*transpose_result=*/true, 4, 6);
  EXPECT_FALSE(prepared->is_same(broadcast));
  EXPECT_EQ(prepared->strides(), at::IntArrayRef({24, 6, 1}));
  EXPECT_EQ(ld, 6);
}

TEST(PrepareBatch, RowMajorFactorIsBorrowed) {
  const auto batch = at::randn({2, 5, 7});
  // Starts as true so that the check below proves the function writes it. Unlike in
  // prepare_matrix_for_cublas, this flag already accounts for transpose_result: row-major with a
  // transposed result gives false.
  bool transpose = true;
  int64_t ld = 0;
  const auto prepared = prepare_batch_matrix_for_cublas(batch, transpose, ld, /*transpose_result=*/true, 7, 5);
  EXPECT_FALSE(transpose);
  EXPECT_TRUE(prepared->is_same(batch));
  EXPECT_EQ(ld, 7);
}

TEST(Checks, InnerDimensionsAndBatchShapesAreRefusedBeforeBlas) {
  EXPECT_NE(errorOf([] { check_addmm_operands(at::empty({3, 4}), at::empty({5, 2})); })
                .find("mat1 and mat2 shapes cannot be multiplied (3x4 and 5x2)"),
            std::string::npos);
  // Batched operands must be on the GPU (the CPU tensors here are refused).
  const auto out = at::empty({2, 3, 5});
  EXPECT_NE(errorOf([&] { check_baddbmm_operands(out, out, at::empty({2, 3, 4}), at::empty({2, 4, 5}), false); })
                .find("baddbmm_out_cuda_impl"),
            std::string::npos);
  // These are CPU tensors too, yet the message is about the rank, so the rank check runs before
  // the device check.
  EXPECT_NE(errorOf([&] { check_baddbmm_operands(out, out, at::empty({3, 4}), at::empty({2, 4, 5}), false); })
                .find("batch1 must be a 3D tensor"),
            std::string::npos);
}

TEST(LtInterface, SixteenBitFactorsMustBePacked) {
  const auto half = at::TensorOptions().dtype(at::kHalf);
  const auto result = at::empty({4, 8}, half);
  const auto self = at::empty({8}, half);
  const auto wide = at::empty({4, 32}, half);
  EXPECT_TRUE(useLtInterface(result, self, at::empty({4, 16}, half), at::empty({16, 8}, half)));
  // The narrowed view has 16 columns but rows 32 apart, so it is not packed.
  EXPECT_FALSE(useLtInterface(result, self, wide.narrow(1, 0, 16), at::empty({16, 8}, half)));
  // The same layout in float32 takes the fused path.
  const auto wide32 = at::empty({4, 32});
  EXPECT_TRUE(useLtInterface(at::empty({4, 8}), at::empty({8}), wide32.narrow(1, 0, 16), at::empty({16, 8})));
  // One row or column of mat2: plain path; complex: plain path.
  EXPECT_FALSE(useLtInterface(at::empty({4, 1}), at::empty({1}), at::empty({4, 16}), at::empty({16, 1})));
  EXPECT_FALSE(useLtInterface(at::empty({4, 8}, at::kComplexFloat), at::empty({8}, at::kComplexFloat),
                              at::empty({4, 16}, at::kComplexFloat), at::empty({16, 8}, at::kComplexFloat)));
}

struct PlanCase {
  const char* name;
  at::Tensor self;
  double beta;
  at::Tensor other;
  double gamma;
  FusedOperand bias, addend;
  // False means the term is still to be added by a separate step. An undefined other counts as
  // handled because there is nothing to add.
  bool self_handled, other_handled;
};

TEST(FusedEpilogue, PicksOneBiasRowAndOneFullAddend) {
  const int64_t m = 4, n = 8;
  const auto row = at::empty({n});
  const auto full = at::empty({m, n});
  const auto rowish = at::empty({1, n});
  // The bias slot takes a row of n elements with coefficient 1, so beta 0.5 leaves the row
  // unfused. The addend slot takes a full contiguous m x n matrix with any of the factors used
  // here, 2.0, 3.0 or 0.5. The {1, n} tensor fits neither slot once self holds the bias, and the
  // transposed one has the right shape but strides (1, 4).
  const std::vector<PlanCase> cases{
      {"bias row with beta 1, full other as addend", row, 1.0, full, 2.0, FusedOperand::Self, FusedOperand::Other,
       true, true},
      {"bias row with beta 0.5 is not a bias", row, 0.5, at::Tensor(), 0.0, FusedOperand::None, FusedOperand::None,
       false, true},
      {"beta 0 ignores self", row, 0.0, at::Tensor(), 0.0, FusedOperand::None, FusedOperand::None, true, true},
      {"other row with gamma 1 is the bias, full self the addend", full, 3.0, row, 1.0, FusedOperand::Other,
       FusedOperand::Self, true, true},
      {"full self alone", full, 0.5, at::Tensor(), 0.0, FusedOperand::None, FusedOperand::Self, true, true},
      {"broadcast other is added afterwards", row, 1.0, rowish, 1.0, FusedOperand::Self, FusedOperand::None, true,
       false},
      {"transposed full self is not contiguous", full.t().contiguous().t(), 1.0, at::Tensor(), 0.0,
       FusedOperand::None, FusedOperand::None, false, true},
  };
  for (const auto& c : cases) {
    const auto plan = planFusedEpilogue(c.self, c.beta, c.other, c.gamma, m, n);
    EXPECT_EQ(plan.bias, c.bias) << c.name;
    EXPECT_EQ(plan.addend, c.addend) << c.name;
    EXPECT_EQ(plan.self_handled, c.self_handled) << c.name;
    EXPECT_EQ(plan.other_handled, c.other_handled) << c.name;
  }
}

}  // namespace
