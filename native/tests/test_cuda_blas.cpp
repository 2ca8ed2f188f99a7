// Decisions of the cuBLAS/cuBLASLt layer that need no device.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "capture_warnings.h"
#include "cuda/cuda_blas.h"

namespace {

using namespace zolvane::cuda::blas;
using zolvane::testing::CapturedWarnings;
using zolvane::testing::errorOf;

// Checks the choices made ahead of a cuBLAS or cuBLASLt call: operation letters, leading
// dimensions, argument ranges, epilogue, workspace size, heuristic index and compute type. Each
// test passes plain values to a function in detail and compares what comes back, so no tensor is
// built. errorOf turns a thrown c10::Error into its message and a normal return into "", which
// lets accepted and refused input be compared as strings. Leading dimensions are repaired first
// and range-checked second, and one test pins down that order. The table-driven suites take their
// rows from the INSTANTIATE_TEST_SUITE_P blocks.
TEST(OpFromChar, MapsBothCasesAndRefusesOthers) {
  EXPECT_EQ(detail::opFromChar('n'), CUBLAS_OP_N);
  EXPECT_EQ(detail::opFromChar('N'), CUBLAS_OP_N);
  EXPECT_EQ(detail::opFromChar('T'), CUBLAS_OP_T);
  EXPECT_EQ(detail::opFromChar('c'), CUBLAS_OP_C);
  EXPECT_NE(errorOf([] { detail::opFromChar('x'); })
                .find("_cublasOpFromChar input should be 't', 'n' or 'c' but got `x`"),
            std::string::npos);
}

// The first eight fields are the inputs in the order adjustLdLevel3 takes them, the last three the
// values expected after the call. Rows are filled by position, so a field inserted in the middle
// shifts the meaning of every row.
struct LdCase {
  char transa, transb;
  int64_t m, n, k, lda, ldb, ldc;
  int64_t want_lda, want_ldb, want_ldc;
  // gtest prints a failing parameter through this operator; without it the struct would be shown
  // as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const LdCase& c) {
    return os << c.transa << c.transb << " m=" << c.m << " n=" << c.n << " k=" << c.k;
  }
};

class AdjustLd : public ::testing::TestWithParam<LdCase> {};

TEST_P(AdjustLd, RaisesOnlyDegenerateLeadingDimensions) {
  // auto drops the const reference that GetParam returns, so c is a copy whose lda, ldb and ldc
  // can be overwritten through the pointers while the want fields stay as they were.
  auto c = GetParam();
  detail::adjustLdLevel3(c.transa, c.transb, c.m, c.n, c.k, &c.lda, &c.ldb, &c.ldc);
  EXPECT_EQ(c.lda, c.want_lda);
  EXPECT_EQ(c.ldb, c.want_ldb);
  EXPECT_EQ(c.ldc, c.want_ldc);
}

// The third row also mixes 't' and 'T', so both cases of the letter must be recognised: with m =
// 1, n = 8, k = 1 the zeros become lda = max(1, 1) = 1 and ldb = max(8, 1) = 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, AdjustLd,
    ::testing::Values(
        // k = 0, A as stored: lda becomes max(m, 1)
        LdCase{'n', 'n', 5, 3, 0, 0, 7, 5, 5, 7, 5},
        // n = 1: ldc becomes max(m, 1); B as stored with n <= 1: ldb = max(k, 1)
        LdCase{'n', 'n', 4, 1, 6, 4, 0, 0, 4, 6, 4},
        // transposed A with m <= 1: lda = max(k, 1); transposed B with k <= 1: ldb = max(n, 1)
        LdCase{'t', 'T', 1, 8, 1, 0, 0, 1, 1, 8, 1},
        // non-degenerate shapes pass unchanged, even with odd leading dimensions
        LdCase{'t', 'n', 16, 32, 8, 100, 200, 300, 100, 200, 300}));

TEST(GemmArgs, RangeMessagesNameMemberArgumentAndValue) {
  // 2147483647 is the largest signed 32-bit value and still passes; one more, passed as a 64-bit
  // literal below, is refused with its full value in the message.
  EXPECT_EQ(errorOf([] { detail::checkGemmArgs("gemm<float>", 2147483647, 1, 1, 1, 1, 1); }), "");
  const auto big = errorOf([] { detail::checkGemmArgs("gemm<float>", 2147483648LL, 1, 1, 1, 1, 1); });
  EXPECT_NE(big.find("at::cuda::blas::gemm<float> argument m must be non-negative and less than 2147483647 but got "
                     "2147483648"),
            std::string::npos);
  const auto negative = errorOf([] { detail::checkGemmArgs("gemm<float>", -1, 1, 1, 1, 1, 1); });
  EXPECT_NE(negative.find("argument m must be non-negative"), std::string::npos);
  // m = 0 gets past the check and lda = 0 does not: sizes may be zero, leading dimensions may not.
  const auto lda = errorOf([] { detail::checkGemmArgs("gemm<at::Half>", 0, 4, 4, 0, 4, 1); });
  EXPECT_NE(lda.find("at::cuda::blas::gemm<at::Half> argument lda must be positive and less than 2147483647 but got 0"),
            std::string::npos);
  // The batch count is an optional last argument; the gemm calls above leave it out.
  const auto batches = errorOf([] { detail::checkGemmArgs("bgemm<at::Half>", 1, 1, 1, 1, 1, 1, -3); });
  EXPECT_NE(batches.find("at::cuda::blas::bgemm<at::Half> argument num_batches must be non-negative"),
            std::string::npos);
}

TEST(GemmArgs, RepairHappensBeforeTheCheck) {
  // m = 0, n = 1: an ldc of 0 is repaired to 1 and passes; an lda of 0 with A as
  // stored and k > 1 is not repaired and fails.
  int64_t lda = 0, ldb = 3, ldc = 0;
  // ldb starts at 3, already max(k, 1) for k = 3, so ldc is the one value that changes here.
  detail::adjustLdLevel3('n', 'n', 0, 1, 3, &lda, &ldb, &ldc);
  EXPECT_EQ(ldc, 1);
  // The lambda captures by reference and so checks the repaired values. With ldb = 3 and ldc = 1
  // valid, lda is the argument left to complain about.
  EXPECT_NE(errorOf([&] { detail::checkGemmArgs("gemm<float>", 0, 1, 3, lda, ldb, ldc); })
                .find("argument lda must be positive"),
            std::string::npos);
}

TEST(Epilogue, FromActivationWithAndWithoutBias) {
  using E = GEMMAndBiasActivationEpilogue;
  EXPECT_EQ(detail::epilogueFor(E::None, false), CUBLASLT_EPILOGUE_DEFAULT);
  EXPECT_EQ(detail::epilogueFor(E::None, true), CUBLASLT_EPILOGUE_BIAS);
  EXPECT_EQ(detail::epilogueFor(E::RELU, false), CUBLASLT_EPILOGUE_RELU);
  EXPECT_EQ(detail::epilogueFor(E::RELU, true), CUBLASLT_EPILOGUE_RELU_BIAS);
  EXPECT_EQ(detail::epilogueFor(E::GELU, false), CUBLASLT_EPILOGUE_GELU);
  EXPECT_EQ(detail::epilogueFor(E::GELU, true), CUBLASLT_EPILOGUE_GELU_BIAS);
  // An activation value outside the named ones is treated like None and does not lose the bias.
  EXPECT_EQ(detail::epilogueFor(static_cast<E>(5), true), CUBLASLT_EPILOGUE_BIAS);
}

// text is optional because unset differs from malformed: nullopt gives the default size silently,
// while "abc" gives the same size with a warning.
struct WorkspaceCase {
  std::optional<std::string> text;
  size_t bytes;
  const char* warning;  // expected start of the warning, or nullptr
  friend std::ostream& operator<<(std::ostream& os, const WorkspaceCase& c) {
    return os << (c.text ? "\"" + *c.text + "\"" : std::string("unset"));
  }
};

class WorkspaceSize : public ::testing::TestWithParam<WorkspaceCase> {};

TEST_P(WorkspaceSize, ParsesKiBAndFallsBackWithAWarning) {
  const auto& c = GetParam();
  // Must be constructed before the parse: its guard installs the handler on construction and
  // removes it at the end of the scope.
  CapturedWarnings warnings;
  EXPECT_EQ(detail::parseWorkspaceSize(c.text), c.bytes);
  if (c.warning == nullptr) {
    EXPECT_TRUE(warnings.messages.empty());
  } else {
    // ASSERT stops the test here when nothing was captured; messages[0] below would otherwise read
    // past an empty vector.
    ASSERT_EQ(warnings.messages.size(), 1u);
    EXPECT_EQ(warnings.messages[0], std::string(c.warning) + " using default workspace size of 1048576 bytes.");
  }
}

// The text counts KiB: "4096" gives 4096 * 1024 = 4194304 bytes. Leading blanks, a plus sign and
// trailing letters are tolerated, so "  +12abc" reads as 12 and gives 12288. Zero and negative
// numbers do parse, and therefore warn as out of range, not as invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceSize,
    ::testing::Values(WorkspaceCase{std::nullopt, 1048576, nullptr}, WorkspaceCase{"4096", 4194304, nullptr},
                      WorkspaceCase{"  +12abc", 12288, nullptr},
                      // 2^31 - 1 KiB does not fit 32 bits as bytes: computed in 64.
                      WorkspaceCase{"2147483647", size_t{2147483647} * 1024, nullptr},
                      WorkspaceCase{"abc", 1048576, "invalid ZOLVANE_CUBLASLT_WORKSPACE_SIZE,"},
                      WorkspaceCase{"", 1048576, "invalid ZOLVANE_CUBLASLT_WORKSPACE_SIZE,"},
                      WorkspaceCase{"99999999999", 1048576, "ZOLVANE_CUBLASLT_WORKSPACE_SIZE out of range,"},
                      WorkspaceCase{"0", 1048576, "ZOLVANE_CUBLASLT_WORKSPACE_SIZE out of range,"},
                      WorkspaceCase{"-8", 1048576, "ZOLVANE_CUBLASLT_WORKSPACE_SIZE out of range,"}));

TEST(HeuristicIndex, NegativeIndexIsTheDefault) {
  EXPECT_EQ(detail::heuristicIndex(0), 0);
  EXPECT_EQ(detail::heuristicIndex(2), 2);
  EXPECT_EQ(detail::heuristicIndex(-1), 0);
  EXPECT_EQ(detail::heuristicIndex(-5), 0);
}

TEST(HeuristicIndex, IndexBeyondAnyOfferIsRefused) {
  EXPECT_EQ(detail::heuristicIndex(detail::kMaxHeuristicIndex), detail::kMaxHeuristicIndex);
  EXPECT_THROW(detail::heuristicIndex(detail::kMaxHeuristicIndex + 1), c10::Error);
  // Narrowed to 32 bits, 2^31 would turn negative and quietly select index 0; the throw shows that
  // the limit is applied to the 64-bit value.
  EXPECT_THROW(detail::heuristicIndex(int64_t{1} << 31), c10::Error);
}

// The second argument asks for pedantic math, the third allows TF32. TF32 leaves a 16F request
// unchanged, as the first line shows.
TEST(ComputeType, DataTypeMappingHonoursPedanticAndTf32) {
  EXPECT_EQ(detail::computeTypeFor(CUDA_R_16F, false, true), CUBLAS_COMPUTE_16F);
  EXPECT_EQ(detail::computeTypeFor(CUDA_R_16F, true, false), CUBLAS_COMPUTE_16F_PEDANTIC);
  EXPECT_EQ(detail::computeTypeFor(CUDA_R_32F, false, false), CUBLAS_COMPUTE_32F);
  EXPECT_EQ(detail::computeTypeFor(CUDA_R_32F, false, true), CUBLAS_COMPUTE_32F_FAST_TF32);
  // pedantic math wins over TF32
  EXPECT_EQ(detail::computeTypeFor(CUDA_R_32F, true, true), CUBLAS_COMPUTE_32F_PEDANTIC);
}

TEST(ComputeType, CublasLtTypesPerElementType) {
  const auto half16 = detail::ltTypesFor(c10::kHalf, false, /*fp16_compute=*/true);
  EXPECT_EQ(half16.compute_type, CUBLAS_COMPUTE_16F);
  EXPECT_EQ(half16.scale_type, CUDA_R_16F);
  // The scale type follows the compute type, not the matrix type: half matrices computed in 32F
  // take float scales. TF32 is allowed in this call but not chosen, unlike for kFloat below.
  const auto half32 = detail::ltTypesFor(c10::kHalf, true, /*fp16_compute=*/false);
  EXPECT_EQ(half32.compute_type, CUBLAS_COMPUTE_32F);
  EXPECT_EQ(half32.scale_type, CUDA_R_32F);
  EXPECT_EQ(half32.matrix_type, CUDA_R_16F);
  EXPECT_EQ(detail::ltTypesFor(c10::kFloat, true, false).compute_type, CUBLAS_COMPUTE_32F_FAST_TF32);
  EXPECT_EQ(detail::ltTypesFor(c10::kFloat, false, false).compute_type, CUBLAS_COMPUTE_32F);
  // Both flags are on, yet BFloat16 still computes in plain 32F.
  const auto bf16 = detail::ltTypesFor(c10::kBFloat16, true, true);
  EXPECT_EQ(bf16.compute_type, CUBLAS_COMPUTE_32F);
  EXPECT_EQ(bf16.matrix_type, CUDA_R_16BF);
  EXPECT_EQ(detail::ltTypesFor(c10::kDouble, true, false).compute_type, CUBLAS_COMPUTE_64F);
}

}  // namespace
