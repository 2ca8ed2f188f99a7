#pragma once
// Low-precision GEMM ops of the zolvane_cuda library and the fp8 scaled linear.
// Non-CUDA inputs (CPU, meta) run the matching PyTorch op.

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/util/MaybeOwned.h>

#include <optional>
#include <string>

namespace zolvane::cuda {

at::Tensor cublas_lowp_addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                             const c10::Scalar& beta, const c10::Scalar& alpha);
at::Tensor cublas_lowp_addmm_add(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                                 const at::Tensor& other, const c10::Scalar& beta, const c10::Scalar& alpha,
                                 const c10::Scalar& gamma);
at::Tensor cublas_lowp_addmm_activation(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                                        const c10::Scalar& beta, const c10::Scalar& alpha, bool use_gelu);
at::Tensor cublas_lowp_mm(const at::Tensor& input, const at::Tensor& mat2);
at::Tensor cublas_lowp_baddbmm(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                               const c10::Scalar& beta, const c10::Scalar& alpha);
at::Tensor cublas_lowp_bmm(const at::Tensor& input, const at::Tensor& mat2);
at::Tensor cublas_lowp_matmul(const at::Tensor& input, const at::Tensor& other);
at::Tensor cublas_lowp_linear(const at::Tensor& input, const at::Tensor& weight,
                              const std::optional<at::Tensor>& bias);
at::Tensor cublas_lowp_linear_activation(const at::Tensor& input, const at::Tensor& weight,
                                         const std::optional<at::Tensor>& bias, bool use_gelu);
at::Tensor cublas_lowp_linear_add(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other,
                                  const std::optional<at::Tensor>& bias, const c10::Scalar& alpha);
at::Tensor cublas_mixgemm_add_activation(const at::Tensor& input, const at::Tensor& weight,
                                         const std::optional<at::Tensor>& bias,
                                         const std::optional<at::Tensor>& other,
                                         const std::optional<std::string>& activation,
                                         const std::optional<c10::ScalarType>& out_dtype,
                                         const std::optional<at::Tensor>& scale_a,
                                         const std::optional<at::Tensor>& scale_b,
                                         const std::optional<at::Tensor>& scale_result, bool use_fast_accum);

// How operands are presented to cuBLAS (column-major, pointer + transposition +
// leading dimension).  Pure tensor logic; exposed for the unit tests.
namespace detail {

c10::MaybeOwned<at::Tensor> resolve_conj_if_indicated(const at::Tensor& tensor, bool resolve_conj);
// Result and addends.
c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor);
// The two factors of a product.
c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor,
                                                      bool transpose_result);
c10::MaybeOwned<at::Tensor> prepare_batch_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor,
                                                            int64_t& ld_tensor, bool transpose_result, int64_t m,
                                                            int64_t n);

// The prepared form of result = mat1 @ mat2.
struct cublasCommonArgs {
  cublasCommonArgs(const at::Tensor& mat1, const at::Tensor& mat2, at::Tensor& c);

  bool transpose_result = false;
  bool transpose_mat1 = false;
  bool transpose_mat2 = false;
  char transa = 'n';
  char transb = 'n';
  int64_t m = 0, n = 0, k = 0;
  int64_t lda = 0, ldb = 0, result_ld = 0;
  c10::MaybeOwned<at::Tensor> mata, matb, result;
};

// Whether addmm runs as one cuBLASLt matmul (any layout for float/double, packed
// factors only for the 16-bit types).
bool useLtInterface(const at::Tensor& result, const at::Tensor& self, const at::Tensor& mat1,
                    const at::Tensor& mat2);

// What the fused cuBLASLt matmul of addmm absorbs of beta*self and gamma*other:
// at most one bias row and one full-size addend; the rest is added afterwards.
enum class FusedOperand { None, Self, Other };
struct FusedEpiloguePlan {
  FusedOperand bias = FusedOperand::None;
  FusedOperand addend = FusedOperand::None;
  bool self_handled = false;
  bool other_handled = false;
};
FusedEpiloguePlan planFusedEpilogue(const at::Tensor& self, const c10::Scalar& beta, const at::Tensor& other,
                                    const c10::Scalar& gamma, int64_t m, int64_t n);

// Operand checks made before any BLAS call.
void check_addmm_operands(const at::Tensor& mat1, const at::Tensor& mat2);
void check_baddbmm_operands(const at::Tensor& result, const at::Tensor& self, const at::Tensor& batch1,
                            const at::Tensor& batch2, bool uses_self);

// The dtype checks of the fp8 scaled GEMM, which hold on every path (meta
// included): scales of one float32 value, float8 factors (not both e5m2), a
// bias of the dtype the output asks for, and an addend of the output's dtype
// (Half or BFloat16 for a float8 output), named `name` (the driver's mat3, the
// op's other).  A dtype refusal is a NotImplementedError, a size one not.
void check_scaled_mm_scales(const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                            const std::optional<at::Tensor>& scale_result);
void check_scaled_mm_dtypes(c10::ScalarType mat1_type, c10::ScalarType mat2_type,
                            const std::optional<at::Tensor>& bias, c10::ScalarType out_type);
void check_scaled_mm_mat3_dtype(const char* name, c10::ScalarType mat3_type,
                                const std::optional<c10::ScalarType>& out_dtype, c10::ScalarType out_type);

// The shape and dtype checks of the fp8 scaled GEMM, in their fixed order.
void check_scaled_mm_operands(const at::Tensor& mat1, const at::Tensor& mat2, const std::optional<at::Tensor>& mat3,
                              const std::optional<at::Tensor>& bias, const std::optional<c10::ScalarType>& out_dtype,
                              const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                              const std::optional<at::Tensor>& scale_result, c10::ScalarType out_type,
                              c10::ScalarType amax_type);

// Whether the fp8 GEMM takes the addend `mat3` as its C matrix (it has the
// output's 2-D shape and is contiguous); refuses addends of a wrong dtype and
// addends that would have to be added to an fp8 output afterwards.
bool scaled_mm_fuses_mat3(const at::Tensor& mat3, const std::optional<c10::ScalarType>& out_dtype,
                          c10::ScalarType out_type, at::IntArrayRef out_sizes);

}  // namespace detail
}  // namespace zolvane::cuda
