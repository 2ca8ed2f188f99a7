#include "cuda/cuda_blas.h"

#include <ATen/Context.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/CUDADataType.h>
#include <ATen/cuda/Exceptions.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/util/Exception.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/states.h"
#include "common/torch_compat.h"

namespace zolvane::cuda::blas {

namespace detail {

cublasOperation_t opFromChar(char trans) {
  switch (trans) {
    case 'n':
    case 'N':
      return CUBLAS_OP_N;
    case 't':
    case 'T':
      return CUBLAS_OP_T;
    case 'c':
    case 'C':
      return CUBLAS_OP_C;
  }
  TORCH_CHECK(false, "_cublasOpFromChar input should be 't', 'n' or 'c' but got `", trans, "`");
}

void adjustLdLevel3(char transa, char transb, int64_t m, int64_t n, int64_t k, int64_t* lda, int64_t* ldb,
                    int64_t* ldc) {
  const bool transa_ = transa != 'n' && transa != 'N';
  const bool transb_ = transb != 'n' && transb != 'N';
  if (n <= 1) *ldc = std::max<int64_t>(m, 1);
  if (transa_) {
    if (m <= 1) *lda = std::max<int64_t>(k, 1);
  } else if (k <= 1) {
    *lda = std::max<int64_t>(m, 1);
  }
  if (transb_) {
    if (k <= 1) *ldb = std::max<int64_t>(n, 1);
  } else if (n <= 1) {
    *ldb = std::max<int64_t>(k, 1);
  }
}

void checkGemmArgs(const char* member, int64_t m, int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc,
                   std::optional<int64_t> num_batches) {
  auto size = [&](const char* name, int64_t v) {
    TORCH_CHECK(v >= 0 && v <= kIntMax, "at::cuda::blas::", member, " argument ", name,
                " must be non-negative and less than ", kIntMax, " but got ", v);
  };
  auto ld = [&](const char* name, int64_t v) {
    TORCH_CHECK(v > 0 && v <= kIntMax, "at::cuda::blas::", member, " argument ", name,
                " must be positive and less than ", kIntMax, " but got ", v);
  };
  size("m", m);
  size("n", n);
  size("k", k);
  ld("lda", lda);
  ld("ldb", ldb);
  ld("ldc", ldc);
  if (num_batches) size("num_batches", *num_batches);
}

cublasLtEpilogue_t epilogueFor(GEMMAndBiasActivationEpilogue activation, bool has_bias) {
  switch (activation) {
    case GEMMAndBiasActivationEpilogue::RELU:
      return has_bias ? CUBLASLT_EPILOGUE_RELU_BIAS : CUBLASLT_EPILOGUE_RELU;
    case GEMMAndBiasActivationEpilogue::GELU:
      return has_bias ? CUBLASLT_EPILOGUE_GELU_BIAS : CUBLASLT_EPILOGUE_GELU;
    default:
      return has_bias ? CUBLASLT_EPILOGUE_BIAS : CUBLASLT_EPILOGUE_DEFAULT;
  }
}

size_t parseWorkspaceSize(const std::optional<std::string>& text) {
  constexpr size_t kDefaultBytes = kDefaultWorkspaceKiB * 1024;
  if (!text) return kDefaultBytes;
  // std::stoi's rules: leading blanks and a sign, digits up to the first other
  // character, the value within int.
  const char* begin = text->c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin) {
    TORCH_WARN("invalid ZOLVANE_CUBLASLT_WORKSPACE_SIZE,", " using default workspace size of ", kDefaultBytes,
               " bytes.");
    return kDefaultBytes;
  }
  // A workspace of no bytes (or fewer) is no workspace: out of range too.
  if (errno == ERANGE || value > INT_MAX || value < 1) {
    TORCH_WARN("ZOLVANE_CUBLASLT_WORKSPACE_SIZE out of range,", " using default workspace size of ", kDefaultBytes,
               " bytes.");
    return kDefaultBytes;
  }
  return static_cast<size_t>(value) * 1024;
}

int64_t heuristicIndex(int64_t requested) {
  // The request list is sized by the index: bound it before anything allocates.
  TORCH_CHECK(requested <= kMaxHeuristicIndex, "zolvane_cublaslt_matmul_algo_idx is ", requested,
              ", but cuBLASLt heuristic results are indexed from 0 to at most ", kMaxHeuristicIndex);
  return requested < 0 ? 0 : requested;
}

cublasComputeType_t computeTypeFor(cudaDataType_t compute, bool pedantic, bool fast_tf32) {
  if (compute == CUDA_R_16F) return pedantic ? CUBLAS_COMPUTE_16F_PEDANTIC : CUBLAS_COMPUTE_16F;
  if (compute == CUDA_R_64F) return pedantic ? CUBLAS_COMPUTE_64F_PEDANTIC : CUBLAS_COMPUTE_64F;
  if (pedantic) return CUBLAS_COMPUTE_32F_PEDANTIC;
  return fast_tf32 ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F;
}

LtTypes ltTypesFor(c10::ScalarType dtype, bool allow_tf32, bool fp16_compute) {
  switch (dtype) {
    case c10::ScalarType::Double:
      return {CUBLAS_COMPUTE_64F, CUDA_R_64F, CUDA_R_64F};
    case c10::ScalarType::Float:
      return {allow_tf32 ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_32F};
    case c10::ScalarType::BFloat16:
      return {CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_16BF};
    case c10::ScalarType::Half:
      return fp16_compute ? LtTypes{CUBLAS_COMPUTE_16F, CUDA_R_16F, CUDA_R_16F}
                          : LtTypes{CUBLAS_COMPUTE_32F, CUDA_R_32F, CUDA_R_16F};
    default:
      TORCH_CHECK_NOT_IMPLEMENTED(false, "gemm_and_bias does not support ", dtype);
  }
}

}  // namespace detail

namespace {

using detail::opFromChar;

// cuBLAS's data-type overload of the strided batched GEMM, with the math mode's
// pedantic bit honoured as the library's own overloads do.
cublasStatus_t computeTypeOfHandle(cublasHandle_t handle, cudaDataType_t compute, bool fast_tf32,
                                   cublasComputeType_t* out) {
  cublasMath_t mode = CUBLAS_DEFAULT_MATH;
  const cublasStatus_t status = cublasGetMathMode(handle, &mode);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  const bool pedantic = (static_cast<unsigned>(mode) & 0xf) == CUBLAS_PEDANTIC_MATH;
  *out = detail::computeTypeFor(compute, pedantic, fast_tf32);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGemmEx_(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                             int k, const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B,
                             cudaDataType Btype, int ldb, const void* beta, void* C, cudaDataType Ctype, int ldc,
                             cudaDataType computeType, cublasGemmAlgo_t algo) {
  const bool fast_tf32 = !at::NoTF32Guard::should_disable_tf32() && at::globalContext().allowTF32CuBLAS();
  cublasComputeType_t compute;
  const cublasStatus_t status = computeTypeOfHandle(handle, computeType, fast_tf32, &compute);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  return cublasGemmEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc,
                      compute, algo);
}

cublasStatus_t cublasGemmStridedBatchedExFix(cublasHandle_t handle, cublasOperation_t transa,
                                             cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                             const void* A, cudaDataType Atype, int lda, long long strideA,
                                             const void* B, cudaDataType Btype, int ldb, long long strideB,
                                             const void* beta, void* C, cudaDataType Ctype, int ldc,
                                             long long strideC, int batchCount, cudaDataType computeType,
                                             cublasGemmAlgo_t algo) {
  cublasComputeType_t compute;
  const cublasStatus_t status = computeTypeOfHandle(handle, computeType, /*fast_tf32=*/false, &compute);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  return cublasGemmStridedBatchedEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, strideA, B, Btype, ldb,
                                    strideB, beta, C, Ctype, ldc, strideC, batchCount, compute, algo);
}

cublasMath_t reducedPrecisionMode(bool allowed) {
  return allowed ? CUBLAS_DEFAULT_MATH : CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
}

// Steps shared by every GEMM: determinism alert, handle, operations, repaired
// and range-checked leading dimensions.
struct GemmSetup {
  cublasHandle_t handle;
  cublasOperation_t opa, opb;
};

GemmSetup setupGemm(const char* member, char transa, char transb, int64_t m, int64_t n, int64_t k, int64_t* lda,
                    int64_t* ldb, int64_t* ldc, std::optional<int64_t> num_batches = std::nullopt) {
  compat::alertCuBLASConfigNotDeterministic();
  GemmSetup s{at::cuda::getCurrentCUDABlasHandle(), opFromChar(transa), opFromChar(transb)};
  detail::adjustLdLevel3(transa, transb, m, n, k, lda, ldb, ldc);
  detail::checkGemmArgs(member, m, n, k, *lda, *ldb, *ldc, num_batches);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// gemm<T>

template <>
void gemm<double>(char transa, char transb, int64_t m, int64_t n, int64_t k, double alpha, const double* a,
                  int64_t lda, const double* b, int64_t ldb, double beta, double* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<double>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  TORCH_CUDABLAS_CHECK(cublasDgemm( handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

template <>
void gemm<float>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                 const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<float>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  TORCH_CUDABLAS_CHECK(cublasSgemm( handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc));
}

template <>
void gemm<c10::complex<double>>(char transa, char transb, int64_t m, int64_t n, int64_t k,
                                c10::complex<double> alpha, const c10::complex<double>* a, int64_t lda,
                                const c10::complex<double>* b, int64_t ldb, c10::complex<double> beta,
                                c10::complex<double>* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<c10::complex<double>>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  TORCH_CUDABLAS_CHECK(cublasZgemm( handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha), reinterpret_cast<const cuDoubleComplex*>(a), lda, reinterpret_cast<const cuDoubleComplex*>(b), ldb, reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc));
}

template <>
void gemm<c10::complex<float>>(char transa, char transb, int64_t m, int64_t n, int64_t k, c10::complex<float> alpha,
                               const c10::complex<float>* a, int64_t lda, const c10::complex<float>* b, int64_t ldb,
                               c10::complex<float> beta, c10::complex<float>* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<c10::complex<float>>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  TORCH_CUDABLAS_CHECK(cublasCgemm( handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha), reinterpret_cast<const cuComplex*>(a), lda, reinterpret_cast<const cuComplex*>(b), ldb, reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(c), ldc));
}

template <>
void gemm<c10::Half>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const c10::Half* a,
                     int64_t lda, const c10::Half* b, int64_t ldb, float beta, c10::Half* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<at::Half>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  if (prop->major >= 5) {
    const bool reduced = compat::allowFP16ReductionCuBLAS();
    const cublasMath_t cublas_flags = reducedPrecisionMode(reduced);
    TORCH_CUDABLAS_CHECK(cublasSetMathMode(handle, cublas_flags));
    if (reduced) {
      // 16-bit accumulation: alpha and beta in the compute type.
      const c10::Half falpha = alpha;
      const c10::Half fbeta = beta;
      TORCH_CUDABLAS_CHECK(cublasGemmEx_( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, CUDA_R_16F, ldc, CUDA_R_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
      const float falpha = alpha;
      const float fbeta = beta;
      TORCH_CUDABLAS_CHECK(cublasGemmEx( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, CUDA_R_16F, ldc, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }
    TORCH_CUDABLAS_CHECK(cublasSetMathMode(handle, CUBLAS_DEFAULT_MATH));
  } else {
    const float falpha = alpha;
    const float fbeta = beta;
    TORCH_CUDABLAS_CHECK(cublasSgemmEx( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, CUDA_R_16F, ldc));
  }
}

template <>
void gemm<c10::BFloat16>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha,
                         const c10::BFloat16* a, int64_t lda, const c10::BFloat16* b, int64_t ldb, float beta,
                         c10::BFloat16* c, int64_t ldc) {
  auto [handle, opa, opb] = setupGemm("gemm<at::BFloat16>", transa, transb, m, n, k, &lda, &ldb, &ldc);
  const float falpha = alpha;
  const float fbeta = beta;
  const cublasMath_t cublas_flags = reducedPrecisionMode(compat::allowBF16ReductionCuBLAS());
  TORCH_CUDABLAS_CHECK(cublasSetMathMode(handle, cublas_flags));
  TORCH_CUDABLAS_CHECK(cublasGemmEx_( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16BF, lda, b, CUDA_R_16BF, ldb, &fbeta, c, CUDA_R_16BF, ldc, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
}

// ---------------------------------------------------------------------------
// bgemm<T>

template <>
void bgemm<double>(char transa, char transb, int64_t m, int64_t n, int64_t k, double alpha, const double* a,
                   int64_t lda, int64_t stridea, const double* b, int64_t ldb, int64_t strideb, double beta,
                   double* c, int64_t ldc, int64_t stridec, int64_t num_batches) {
  auto [handle, opa, opb] = setupGemm("bgemm<double>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  TORCH_CUDABLAS_CHECK(cublasDgemmStridedBatched( handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, ldc, stridec, num_batches));
}

template <>
void bgemm<float>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                  int64_t stridea, const float* b, int64_t ldb, int64_t strideb, float beta, float* c, int64_t ldc,
                  int64_t stridec, int64_t num_batches) {
  auto [handle, opa, opb] = setupGemm("bgemm<float>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  TORCH_CUDABLAS_CHECK(cublasSgemmStridedBatched( handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, ldc, stridec, num_batches));
}

template <>
void bgemm<c10::complex<double>>(char transa, char transb, int64_t m, int64_t n, int64_t k,
                                 c10::complex<double> alpha, const c10::complex<double>* a, int64_t lda,
                                 int64_t stridea, const c10::complex<double>* b, int64_t ldb, int64_t strideb,
                                 c10::complex<double> beta, c10::complex<double>* c, int64_t ldc, int64_t stridec,
                                 int64_t num_batches) {
  auto [handle, opa, opb] =
      setupGemm("bgemm<c10::complex<double>>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  TORCH_CUDABLAS_CHECK(cublasZgemmStridedBatched( handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha), reinterpret_cast<const cuDoubleComplex*>(a), lda, stridea, reinterpret_cast<const cuDoubleComplex*>(b), ldb, strideb, reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc, stridec, num_batches));
}

template <>
void bgemm<c10::complex<float>>(char transa, char transb, int64_t m, int64_t n, int64_t k, c10::complex<float> alpha,
                                const c10::complex<float>* a, int64_t lda, int64_t stridea,
                                const c10::complex<float>* b, int64_t ldb, int64_t strideb,
                                c10::complex<float> beta, c10::complex<float>* c, int64_t ldc, int64_t stridec,
                                int64_t num_batches) {
  auto [handle, opa, opb] =
      setupGemm("bgemm<c10::complex<float>>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  TORCH_CUDABLAS_CHECK(cublasCgemmStridedBatched( handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha), reinterpret_cast<const cuComplex*>(a), lda, stridea, reinterpret_cast<const cuComplex*>(b), ldb, strideb, reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(c), ldc, stridec, num_batches));
}

template <>
void bgemm<c10::Half>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const c10::Half* a,
                      int64_t lda, int64_t stridea, const c10::Half* b, int64_t ldb, int64_t strideb, float beta,
                      c10::Half* c, int64_t ldc, int64_t stridec, int64_t num_batches) {
  auto [handle, opa, opb] = setupGemm("bgemm<at::Half>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
  if (prop->major >= 5) {
    if (compat::allowFP16ReductionCuBLAS()) {
      const c10::Half falpha = alpha;
      const c10::Half fbeta = beta;
      TORCH_CUDABLAS_CHECK(cublasGemmStridedBatchedExFix( handle, opa, opb, m, n, k, (void*)(&falpha), a, CUDA_R_16F, lda, stridea, b, CUDA_R_16F, ldb, strideb, (void*)(&fbeta), c, CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
      const float falpha = alpha;
      const float fbeta = beta;
      TORCH_CUDABLAS_CHECK(cublasGemmStridedBatchedExFix( handle, opa, opb, m, n, k, (void*)(&falpha), a, CUDA_R_16F, lda, stridea, b, CUDA_R_16F, ldb, strideb, (void*)(&fbeta), c, CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }
  } else {
    for (int64_t i = 0; i < num_batches; ++i) {
      gemm<c10::Half>(transa, transb, m, n, k, alpha, a + i * stridea, lda, b + i * strideb, ldb, beta,
                      c + i * stridec, ldc);
    }
  }
}

template <>
void bgemm<c10::BFloat16>(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha,
                          const c10::BFloat16* a, int64_t lda, int64_t stridea, const c10::BFloat16* b, int64_t ldb,
                          int64_t strideb, float beta, c10::BFloat16* c, int64_t ldc, int64_t stridec,
                          int64_t num_batches) {
  // This member checks the leading dimensions as passed, before any repair.
  detail::checkGemmArgs("bgemm<at::BFloat16>", m, n, k, lda, ldb, ldc, num_batches);
  auto [handle, opa, opb] = setupGemm("bgemm<at::BFloat16>", transa, transb, m, n, k, &lda, &ldb, &ldc, num_batches);
  const float falpha = alpha;
  const float fbeta = beta;
  TORCH_CUDABLAS_CHECK(cublasGemmStridedBatchedExFix( handle, opa, opb, (int)m, (int)n, (int)k, (void*)&falpha, a, CUDA_R_16BF, (int)lda, stridea, b, CUDA_R_16BF, (int)ldb, strideb, (void*)&fbeta, c, CUDA_R_16BF, (int)ldc, stridec, (int)num_batches, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
}

// ---------------------------------------------------------------------------
// cuBLASLt

namespace {

template <typename T, cublasStatus_t (*destructor)(T*)>
struct CuBlasLtDeleter {
  void operator()(T* x) {
    if (x == nullptr) return;
    // A destructor cannot propagate an error: report it as a warning.
    const cublasStatus_t status = destructor(x);
    if (status != CUBLAS_STATUS_SUCCESS) {
      TORCH_WARN("CUDA error: ", at::cuda::blas::_cublasGetErrorEnum(status), " when calling `destructor(x)`");
    }
  }
};

template <typename T, cublasStatus_t (*destructor)(T*)>
class CuBlasLtDescriptor {
 public:
  T* descriptor() const { return descriptor_.get(); }
  T* descriptor() { return descriptor_.get(); }

 protected:
  std::unique_ptr<T, CuBlasLtDeleter<T, destructor>> descriptor_;
};

class CuBlasLtMatmulDescriptor : public CuBlasLtDescriptor<cublasLtMatmulDescOpaque_t, &cublasLtMatmulDescDestroy> {
 public:
  CuBlasLtMatmulDescriptor(cublasComputeType_t compute_type, cudaDataType_t scale_type) {
    cublasLtMatmulDesc_t raw_descriptor = nullptr;
    TORCH_CUDABLAS_CHECK(cublasLtMatmulDescCreate(&raw_descriptor, compute_type, scale_type));
    descriptor_.reset(raw_descriptor);
  }
  template <typename T>
  void setAttribute(cublasLtMatmulDescAttributes_t attr, const T value) {
    TORCH_CUDABLAS_CHECK(::cublasLtMatmulDescSetAttribute( descriptor(), attr, &value, sizeof(T)));
  }
};

class CuBlasLtMatrixLayout : public CuBlasLtDescriptor<cublasLtMatrixLayoutOpaque_t, &cublasLtMatrixLayoutDestroy> {
 public:
  CuBlasLtMatrixLayout(cudaDataType_t type, uint64_t rows, uint64_t cols, int64_t ld, bool t = false) {
    cublasLtMatrixLayout_t raw_descriptor = nullptr;
    TORCH_CUDABLAS_CHECK(cublasLtMatrixLayoutCreate( &raw_descriptor, type, t ? cols : rows, t ? rows : cols, ld));
    descriptor_.reset(raw_descriptor);
  }
};

class CuBlasLtMatmulPreference
    : public CuBlasLtDescriptor<cublasLtMatmulPreferenceOpaque_t, &cublasLtMatmulPreferenceDestroy> {
 public:
  CuBlasLtMatmulPreference() {
    cublasLtMatmulPreference_t raw_descriptor = nullptr;
    TORCH_CUDABLAS_CHECK(cublasLtMatmulPreferenceCreate(&raw_descriptor));
    descriptor_.reset(raw_descriptor);
  }
  template <typename T>
  void setAttribute(cublasLtMatmulPreferenceAttributes_t attr, const T value) {
    TORCH_CUDABLAS_CHECK(::cublasLtMatmulPreferenceSetAttribute( descriptor(), attr, &value, sizeof(T)));
  }
};

at::DataPtr allocateWorkspace(size_t workspaceSize) {
  at::DataPtr workspace = c10::cuda::CUDACachingAllocator::get()->allocate(workspaceSize);
  TORCH_CHECK(workspace.get() != nullptr, "OOM trying to allocate workspace for cublaslt");
  return workspace;
}

int64_t algorithmIndex() {
  return detail::heuristicIndex(
      utils::getTLSPythonValue<int>("zolvane_cublaslt_matmul_algo_idx", 0, false).value_or(0));
}

// Heuristic result `index`, or the best one when fewer were offered.
cublasLtMatmulHeuristicResult_t chooseHeuristic(const std::vector<cublasLtMatmulHeuristicResult_t>& results,
                                                int returnedResult, int64_t index) {
  if (returnedResult == 0) TORCH_CUDABLAS_CHECK(CUBLAS_STATUS_NOT_SUPPORTED);
  return results[index < returnedResult ? index : 0];
}

template <typename T>
c10::ScalarType scalarTypeOf() {
  return c10::CppTypeToScalarType<T>::value;
}

}  // namespace

size_t _getWorkspaceSize() {
  static const size_t workspace_size =
      detail::parseWorkspaceSize(utils::getEnvText("ZOLVANE_CUBLASLT_WORKSPACE_SIZE"));
  return workspace_size;
}

template <typename T>
void gemm_and_bias(bool transpose_mat1, bool transpose_mat2, int64_t m, int64_t n, int64_t k, opmath_t<T> alpha_val,
                   const T* mat1_ptr, int64_t mat1_ld, const T* mat2_ptr, int64_t mat2_ld, const T* bias,
                   T* result_ptr, int64_t result_ld, GEMMAndBiasActivationEpilogue activation, opmath_t<T> beta_val,
                   const T* mat3_ptr, int64_t mat3_ld) {
  bool fp16_compute = false;
  if constexpr (std::is_same_v<T, c10::Half>) {
    fp16_compute = compat::allowFP16ReductionCuBLAS() &&
                   !utils::getTLSPythonValue<bool>("zolvane_disallow_fp16_compute_type_cublaslt", false, false)
                        .value_or(false);
  }
  const auto types = detail::ltTypesFor(scalarTypeOf<T>(), at::globalContext().allowTF32CuBLAS(), fp16_compute);

  CuBlasLtMatmulDescriptor computeDesc(types.compute_type, types.scale_type);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSA, transpose_mat1 ? CUBLAS_OP_T : CUBLAS_OP_N);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSB, transpose_mat2 ? CUBLAS_OP_T : CUBLAS_OP_N);
  if (bias != nullptr) computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_EPILOGUE, detail::epilogueFor(activation, bias != nullptr));

  CuBlasLtMatrixLayout Adesc(types.matrix_type, m, k, mat1_ld, transpose_mat1);
  CuBlasLtMatrixLayout Bdesc(types.matrix_type, k, n, mat2_ld, transpose_mat2);
  CuBlasLtMatrixLayout Cdesc(types.matrix_type, m, n, result_ld);

  CuBlasLtMatmulPreference preference;
  const size_t workspaceSize = _getWorkspaceSize();
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, static_cast<uint64_t>(workspaceSize));
  at::DataPtr workspace = allocateWorkspace(workspaceSize);

  const int64_t index = algorithmIndex();
  std::vector<cublasLtMatmulHeuristicResult_t> heuristicResults(index + 1);
  int returnedResult = 0;
  cublasLtHandle_t ltHandle = at::cuda::getCurrentCUDABlasLtHandle();
  TORCH_CUDABLAS_CHECK(cublasLtMatmulAlgoGetHeuristic( ltHandle, computeDesc.descriptor(), Adesc.descriptor(), Bdesc.descriptor(), Cdesc.descriptor(), Cdesc.descriptor(), preference.descriptor(), heuristicResults.size(), heuristicResults.data(), &returnedResult));
  const cublasLtMatmulHeuristicResult_t heuristicResult = chooseHeuristic(heuristicResults, returnedResult, index);

  // NaN counts as "not zero": the addend then takes part.
  const bool with_c = !(beta_val == opmath_t<T>(0)) && mat3_ptr != nullptr;
  std::optional<CuBlasLtMatrixLayout> Ddesc;
  if (with_c) Ddesc.emplace(types.matrix_type, m, n, mat3_ld);

  if (types.compute_type == CUBLAS_COMPUTE_16F) {
    const c10::Half falpha_val = static_cast<float>(alpha_val);
    const c10::Half fbeta_val = static_cast<float>(beta_val);
    if (with_c) {
      TORCH_CUDABLAS_CHECK(cublasLtMatmul( ltHandle, computeDesc.descriptor(), &falpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(), &fbeta_val, mat3_ptr, Ddesc->descriptor(), result_ptr, Cdesc.descriptor(), &heuristicResult.algo, workspace.mutable_get(), workspaceSize, at::cuda::getCurrentCUDAStream()));
    } else {
      TORCH_CUDABLAS_CHECK(cublasLtMatmul( ltHandle, computeDesc.descriptor(), &falpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(), &fbeta_val, result_ptr, Cdesc.descriptor(), result_ptr, Cdesc.descriptor(), &heuristicResult.algo, workspace.mutable_get(), workspaceSize, at::cuda::getCurrentCUDAStream()));
    }
  } else if (with_c) {
    TORCH_CUDABLAS_CHECK(cublasLtMatmul( ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(), &beta_val, mat3_ptr, Ddesc->descriptor(), result_ptr, Cdesc.descriptor(), &heuristicResult.algo, workspace.mutable_get(), workspaceSize, at::cuda::getCurrentCUDAStream()));
  } else {
    TORCH_CUDABLAS_CHECK(cublasLtMatmul( ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(), &beta_val, result_ptr, Cdesc.descriptor(), result_ptr, Cdesc.descriptor(), &heuristicResult.algo, workspace.mutable_get(), workspaceSize, at::cuda::getCurrentCUDAStream()));
  }
}

template void gemm_and_bias<double>(bool, bool, int64_t, int64_t, int64_t, double, const double*, int64_t,
                                    const double*, int64_t, const double*, double*, int64_t,
                                    GEMMAndBiasActivationEpilogue, double, const double*, int64_t);
template void gemm_and_bias<float>(bool, bool, int64_t, int64_t, int64_t, float, const float*, int64_t, const float*,
                                   int64_t, const float*, float*, int64_t, GEMMAndBiasActivationEpilogue, float,
                                   const float*, int64_t);
template void gemm_and_bias<c10::Half>(bool, bool, int64_t, int64_t, int64_t, float, const c10::Half*, int64_t,
                                       const c10::Half*, int64_t, const c10::Half*, c10::Half*, int64_t,
                                       GEMMAndBiasActivationEpilogue, float, const c10::Half*, int64_t);
template void gemm_and_bias<c10::BFloat16>(bool, bool, int64_t, int64_t, int64_t, float, const c10::BFloat16*,
                                           int64_t, const c10::BFloat16*, int64_t, const c10::BFloat16*,
                                           c10::BFloat16*, int64_t, GEMMAndBiasActivationEpilogue, float,
                                           const c10::BFloat16*, int64_t);

void scaled_gemm(char transa, char transb, int64_t m, int64_t n, int64_t k, const void* mat1_ptr,
                 const void* mat1_scale_ptr, int64_t mat1_ld, c10::ScalarType mat1_dtype, const void* mat2_ptr,
                 const void* mat2_scale_ptr, int64_t mat2_ld, c10::ScalarType mat2_dtype, const void* mat3_ptr,
                 int64_t mat3_ld, c10::ScalarType mat3_dtype, const void* bias_ptr, c10::ScalarType bias_dtype,
                 GEMMAndBiasActivationEpilogue activation, void* result_ptr, const void* result_scale_ptr,
                 int64_t result_ld, c10::ScalarType result_dtype, void* amax_ptr, bool use_fast_accum) {
  const float alpha_val = 1.0f;
  const float beta_val = mat3_ptr != nullptr ? 1.0f : 0.0f;
  const cublasComputeType_t computeType = CUBLAS_COMPUTE_32F;
  const cudaDataType_t scaleType = CUDA_R_32F;
  CuBlasLtMatmulDescriptor computeDesc(computeType, scaleType);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSA, opFromChar(transa));
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSB, opFromChar(transb));
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, mat1_scale_ptr);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, mat2_scale_ptr);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, result_scale_ptr);
  if (isFloat8Type(result_dtype)) computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_AMAX_D_POINTER, amax_ptr);
  const int8_t fastAccuMode = use_fast_accum ? 1 : 0;
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_FAST_ACCUM, fastAccuMode);

  const bool ta = transa == 't' || transa == 'T';
  const bool tb = transb == 't' || transb == 'T';
  CuBlasLtMatrixLayout Adesc(at::cuda::ScalarTypeToCudaDataType(mat1_dtype), m, k, mat1_ld, ta);
  CuBlasLtMatrixLayout Bdesc(at::cuda::ScalarTypeToCudaDataType(mat2_dtype), k, n, mat2_ld, tb);
  CuBlasLtMatrixLayout Ddesc(at::cuda::ScalarTypeToCudaDataType(result_dtype), m, n, result_ld);
  CuBlasLtMatrixLayout Cdesc(at::cuda::ScalarTypeToCudaDataType(mat3_ptr != nullptr ? mat3_dtype : result_dtype), m,
                             n, mat3_ptr != nullptr ? mat3_ld : result_ld);
  if (bias_ptr != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias_ptr);
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE, at::cuda::ScalarTypeToCudaDataType(bias_dtype));
  }
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_EPILOGUE, detail::epilogueFor(activation, bias_ptr != nullptr));

  const size_t workspaceSize = _getWorkspaceSize();
  at::DataPtr workspace = allocateWorkspace(workspaceSize);
  CuBlasLtMatmulPreference preference;
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, static_cast<uint64_t>(workspaceSize));

  const int64_t index = algorithmIndex();
  std::vector<cublasLtMatmulHeuristicResult_t> heuristicResults(index + 1);
  int returnedResult = 0;
  cublasLtHandle_t ltHandle = at::cuda::getCurrentCUDABlasLtHandle();
  TORCH_CUDABLAS_CHECK(cublasLtMatmulAlgoGetHeuristic( ltHandle, computeDesc.descriptor(), Adesc.descriptor(), Bdesc.descriptor(), Cdesc.descriptor(), Ddesc.descriptor(), preference.descriptor(), heuristicResults.size(), heuristicResults.data(), &returnedResult));
  const cublasLtMatmulHeuristicResult_t heuristicResult = chooseHeuristic(heuristicResults, returnedResult, index);

  const cublasStatus_t cublasStatus = cublasLtMatmul(
      ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, Bdesc.descriptor(),
      &beta_val, mat3_ptr != nullptr ? mat3_ptr : result_ptr, mat3_ptr != nullptr ? Cdesc.descriptor() : Ddesc.descriptor(),
      result_ptr, Ddesc.descriptor(), &heuristicResult.algo, workspace.mutable_get(), workspaceSize,
      at::cuda::getCurrentCUDAStream());
  TORCH_CHECK(cublasStatus == CUBLAS_STATUS_SUCCESS, "CUDA error: ", at::cuda::blas::_cublasGetErrorEnum(cublasStatus),
              " when calling cublasLtMatmul with transpose_mat1 ", transa, " transpose_mat2 ", transb, " m ", m, " n ",
              n, " k ", k, " mat1_ld ", mat1_ld, " mat2_ld ", mat2_ld, " mat3_ld ", mat3_ld, " result_ld ", result_ld,
              " computeType ", static_cast<int>(computeType), " scaleType ", static_cast<int>(scaleType));
}

}  // namespace zolvane::cuda::blas
