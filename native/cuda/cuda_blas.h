#pragma once
// Thin layer over cuBLAS and cuBLASLt used by the GEMM ops: plain and strided
// batched GEMMs, the cuBLASLt matmul with bias/activation epilogues, and the fp8
// scaled matmul.  Everything runs on PyTorch's current cuBLAS handle and stream.

#include <ATen/OpMathType.h>
#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <c10/util/complex.h>

#include <cublasLt.h>
#include <cublas_v2.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zolvane::cuda::blas {

enum class GEMMAndBiasActivationEpilogue : int32_t {
  None = 0,
  RELU = 1,
  GELU = 2,
};

template <typename T>
using opmath_t = at::opmath_type<T>;

template <typename T>
void gemm(char transa, char transb, int64_t m, int64_t n, int64_t k, opmath_t<T> alpha, const T* a, int64_t lda,
          const T* b, int64_t ldb, opmath_t<T> beta, T* c, int64_t ldc);

template <typename T>
void bgemm(char transa, char transb, int64_t m, int64_t n, int64_t k, opmath_t<T> alpha, const T* a, int64_t lda,
           int64_t stridea, const T* b, int64_t ldb, int64_t strideb, opmath_t<T> beta, T* c, int64_t ldc,
           int64_t stridec, int64_t num_batches);

template <typename T>
void gemm_and_bias(bool transpose_mat1, bool transpose_mat2, int64_t m, int64_t n, int64_t k, opmath_t<T> alpha_val,
                   const T* mat1_ptr, int64_t mat1_ld, const T* mat2_ptr, int64_t mat2_ld, const T* bias,
                   T* result_ptr, int64_t result_ld, GEMMAndBiasActivationEpilogue activation, opmath_t<T> beta_val,
                   const T* mat3_ptr, int64_t mat3_ld);

void scaled_gemm(char transa, char transb, int64_t m, int64_t n, int64_t k, const void* mat1_ptr,
                 const void* mat1_scale_ptr, int64_t mat1_ld, c10::ScalarType mat1_dtype, const void* mat2_ptr,
                 const void* mat2_scale_ptr, int64_t mat2_ld, c10::ScalarType mat2_dtype, const void* mat3_ptr,
                 int64_t mat3_ld, c10::ScalarType mat3_dtype, const void* bias_ptr, c10::ScalarType bias_dtype,
                 GEMMAndBiasActivationEpilogue activation, void* result_ptr, const void* result_scale_ptr,
                 int64_t result_ld, c10::ScalarType result_dtype, void* amax_ptr, bool use_fast_accum);

// cuBLASLt workspace in bytes, fixed at the first call of the process.
size_t _getWorkspaceSize();

// Decisions that need no device; exposed for the unit tests.
namespace detail {

inline constexpr int64_t kIntMax = 2147483647;
inline constexpr size_t kDefaultWorkspaceKiB = 1024;

// 'n'/'t'/'c' (either case) to the cuBLAS operation; anything else is refused.
cublasOperation_t opFromChar(char trans);

// Raises leading dimensions that cuBLAS rejects for degenerate shapes.
void adjustLdLevel3(char transa, char transb, int64_t m, int64_t n, int64_t k, int64_t* lda, int64_t* ldb,
                    int64_t* ldc);

// The 32-bit range checks of gemm/bgemm (`member` as in "gemm<at::Half>");
// num_batches is checked last when given.
void checkGemmArgs(const char* member, int64_t m, int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc,
                   std::optional<int64_t> num_batches = std::nullopt);

cublasLtEpilogue_t epilogueFor(GEMMAndBiasActivationEpilogue activation, bool has_bias);

// Workspace size in bytes from the text of ZOLVANE_CUBLASLT_WORKSPACE_SIZE (KiB);
// unusable texts warn and give the default.
size_t parseWorkspaceSize(const std::optional<std::string>& text);

// Number of heuristic results to ask for and which one to run.  A negative index
// cannot name a result and is taken as the default, 0.  cuBLASLt offers a handful
// of results per problem; an index past kMaxHeuristicIndex is refused.
inline constexpr int64_t kMaxHeuristicIndex = 1023;
int64_t heuristicIndex(int64_t requested);

// Compute type for a data type given as cuBLAS's data-type overloads map it.
cublasComputeType_t computeTypeFor(cudaDataType_t compute, bool pedantic, bool fast_tf32);

struct LtTypes {
  cublasComputeType_t compute_type;
  cudaDataType_t scale_type;
  cudaDataType_t matrix_type;
};
// cuBLASLt types of gemm_and_bias for element type `dtype`.
LtTypes ltTypesFor(c10::ScalarType dtype, bool allow_tf32, bool fp16_compute);

}  // namespace detail
}  // namespace zolvane::cuda::blas
