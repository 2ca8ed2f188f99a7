// Low-precision GEMM ops (addmm/mm/baddbmm/bmm/matmul/linear families) and the
// fp8 scaled linear of the zolvane_cuda library, with the drivers that present
// PyTorch tensors to cuBLAS and cuBLASLt.

#include "cuda/cublas_gemm.h"

#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <ATen/TensorUtils.h>
#include <ATen/ops/_addmm_activation.h>
#include <ATen/ops/add.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/baddbmm.h>
#include <ATen/ops/bmm.h>
#include <ATen/ops/dot.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/linear.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/scalar_tensor_native.h>
#include <ATen/native/Resize.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/accumulate.h>
#include <torch/library.h>

#include <cstdlib>
#include <cstring>

#include "common/operand_checks.h"
#include "common/scaled_linear_operands.h"
#include "common/states.h"
#include "common/torch_compat.h"
#include "cuda/cuda_blas.h"
#include "cuda/gemm_operands.h"

namespace zolvane::cuda {

using c10::MaybeOwned;
using c10::Scalar;

// ---------------------------------------------------------------------------
// Operand preparation

namespace detail {

// Materialises a lazily conjugated tensor when asked, else hands back a borrow. A borrowed result
// does not keep the tensor alive, so the caller's tensor must outlive it; an owned one holds the
// new copy.
MaybeOwned<at::Tensor> resolve_conj_if_indicated(const at::Tensor& tensor, bool resolve_conj) {
  if (resolve_conj && tensor.is_conj()) return MaybeOwned<at::Tensor>::owned(tensor.resolve_conj());
  return MaybeOwned<at::Tensor>::borrowed(tensor);
}

namespace {

// The four layout rules shared by both preparation forms: 1 dense, 2 column-major
// (any leading dimension), 3 row-major (any leading dimension), 4 anything else.
int layoutRule(const at::Tensor& tensor) {
  // Testing density first leaves rules 2 and 3 to matrices with gaps. For a 3x4 matrix, strides
  // (1, 10) give rule 2 and (10, 1) give rule 3, while (20, 2) has no unit stride and gives rule
  // 4. Rule 1 does not say which dimension runs fastest, so callers ask `is_contiguous()` for
  // that.
  if (tensor.is_non_overlapping_and_dense()) return 1;
  const auto strides = tensor.strides();
  const auto sizes = tensor.sizes();
  if (strides[0] == 1 && strides[1] >= std::max<int64_t>(1, sizes[0])) return 2;
  if (strides[1] == 1 && strides[0] >= std::max<int64_t>(1, sizes[1])) return 3;
  return 4;
}

MaybeOwned<at::Tensor> contiguousClone(const at::Tensor& tensor) {
  return MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
}

}  // namespace

// Presents a 2-D tensor to cuBLAS, which reads memory by columns. `transpose_tensor` comes back
// true when the memory runs by rows and so looks transposed: a 2x3 matrix with strides (3, 1)
// gives true, with strides (1, 2) false. This form serves the output and the addends; factors use
// the three-argument form below.
MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor) {
  switch (layoutRule(tensor)) {
    case 1:
      transpose_tensor = tensor.is_contiguous();
      return resolve_conj_if_indicated(tensor, true);
    case 2:
      transpose_tensor = false;
      return resolve_conj_if_indicated(tensor, true);
    case 3:
      transpose_tensor = true;
      return resolve_conj_if_indicated(tensor, true);
    default:
      transpose_tensor = true;
      return contiguousClone(tensor);
  }
}

// Prepares a factor of the product. When the output is row-major, `cublasCommonArgs` flips the
// flag set here, so a flag of true then ends as 'n' and a flag of false as 't'. `transpose_result`
// tells this function which of the two will need its conjugate written out, since BLAS has 'c' for
// conjugate transpose but no letter for conjugation alone.
MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor,
                                                 bool transpose_result) {
  // Conjugation is resolved only where the operand ends up untransposed; a
  // transposed conjugate view is passed as 'c'.
  switch (layoutRule(tensor)) {
    case 1:
      transpose_tensor = tensor.is_contiguous();
      return resolve_conj_if_indicated(tensor, transpose_result ? transpose_tensor : !transpose_tensor);
    case 2:
      transpose_tensor = false;
      return resolve_conj_if_indicated(tensor, !transpose_result);
    case 3:
      transpose_tensor = true;
      return resolve_conj_if_indicated(tensor, transpose_result);
    default:
      transpose_tensor = true;
      return contiguousClone(tensor);
  }
}

// Batched counterpart that also returns the leading dimension. `m` and `n` are the operand's rows
// and columns as the BLAS call sees them. With `transpose_result` dimension 2 takes the role of
// rows and `transpose_tensor` already accounts for it; the caller must not flip it again, unlike
// with the 2-D form.
MaybeOwned<at::Tensor> prepare_batch_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor,
                                                       int64_t& ld_tensor, bool transpose_result, int64_t m,
                                                       int64_t n) {
  const auto strides = tensor.strides();
  const int fast_dim = transpose_result ? 2 : 1;
  const int leading_dim = transpose_result ? 1 : 2;
  MaybeOwned<at::Tensor> prepared;
  // The row index runs fastest and the distance between columns covers a whole column, so cuBLAS
  // can read the memory directly. The `>= m` test turns away overlapping strides, such as 2
  // between columns of 5 elements.
  if (strides[fast_dim] == 1 && strides[leading_dim] >= std::max<int64_t>(1, m)) {
    transpose_tensor = false;
    prepared = resolve_conj_if_indicated(tensor, true);
    ld_tensor = prepared->strides()[leading_dim];
  } else if (strides[leading_dim] == 1 && strides[fast_dim] >= std::max<int64_t>(1, n)) {
    transpose_tensor = true;
    prepared = MaybeOwned<at::Tensor>::borrowed(tensor);
    ld_tensor = prepared->strides()[fast_dim];
  } else {
    // What is left is treated as row-major with its leading dimension in `strides()[1]`. Row-major
    // memory reads as transposed in a plain product and as untransposed in a transposed one, hence
    // the negation; by the same reasoning the conjugate is written out just when the operand will
    // be passed as 'n'.
    transpose_tensor = !transpose_result;
    // cuBLAS needs non-zero leading dimensions and strides: a broadcast view is copied.
    const bool is_stride_non_zero = tensor.strides()[1] != 0 && tensor.strides()[2] != 0;
    if (tensor.is_contiguous() && is_stride_non_zero) {
      prepared = resolve_conj_if_indicated(tensor, transpose_result);
    } else {
      prepared = contiguousClone(tensor);
    }
    ld_tensor = prepared->strides()[1];
  }
  return prepared;
}

// Turns `mat1 @ mat2 -> c` into column-major BLAS arguments. A row-major output cannot be written
// directly, so the transposed product is formed instead: c^T = mat2^T mat1^T, with the factors
// swapped. For a 2x3 by 3x4 product with everything row-major, `mata` is mat2 and `matb` is mat1,
// both passed as 'n', with m = 4, k = 3, n = 2, lda = 4, ldb = 3 and result_ld = 4.
cublasCommonArgs::cublasCommonArgs(const at::Tensor& mat1, const at::Tensor& mat2, at::Tensor& c) {
  bool transpose_c = false;
  // The output goes first because its orientation decides the order and the conjugate handling of
  // the factors. `result` may be a copy of `c`, in which case the driver has to copy it back.
  result = prepare_matrix_for_cublas(c, transpose_c);
  transpose_result = transpose_c;
  mata = prepare_matrix_for_cublas(transpose_result ? mat2 : mat1, transpose_mat1, transpose_result);
  matb = prepare_matrix_for_cublas(transpose_result ? mat1 : mat2, transpose_mat2, transpose_result);
  auto sizes1 = mat1.sizes();
  auto sizes2 = mat2.sizes();
  if (transpose_result) {
    transpose_mat1 = !transpose_mat1;
    transpose_mat2 = !transpose_mat2;
    sizes1 = mata->sizes();
    sizes2 = matb->sizes();
  }
  m = sizes1[transpose_result ? 1 : 0];
  k = sizes1[transpose_result ? 0 : 1];
  n = sizes2[transpose_result ? 0 : 1];
  // The leading dimension is the stride that is not the unit one. Equal flags mean column-major
  // memory, with or without the flip above, so the stride of dimension 1 is taken; unequal flags
  // mean row-major memory and dimension 0. A row-major 3x4 mat2 under a row-major output has flags
  // false and true, giving its stride 4.
  lda = mata->stride((transpose_mat1 == transpose_result) ? 1 : 0);
  ldb = matb->stride((transpose_mat2 == transpose_result) ? 1 : 0);
  result_ld = result->stride(transpose_result ? 0 : 1);
  transa = transpose_mat1 ? (mata->is_conj() ? 'c' : 't') : 'n';
  transb = transpose_mat2 ? (matb->is_conj() ? 'c' : 't') : 'n';
}

namespace {

// Strides (1, rows) or (columns, 1) exactly.
bool isPackedMatrix(const at::Tensor& t) {
  return (t.stride(0) == 1 && t.stride(1) == t.size(0)) || (t.stride(1) == 1 && t.stride(0) == t.size(1));
}

constexpr int64_t kMaxLtDim = 2097119;  // 65535 * 32 - 1

}  // namespace

// Decides between cuBLASLt, which can fuse additions and an activation, and plain cuBLAS. `self`
// contributes its dtype alone: complex types fail the list and go to plain cuBLAS. Half and
// BFloat16 factors must also be packed, so a slice with gaps between its rows is turned away.
// `result` is judged as it stands, before the driver resizes it, so callers allocate it at its
// final shape.
bool useLtInterface(const at::Tensor& result, const at::Tensor& self, const at::Tensor& mat1,
                    const at::Tensor& mat2) {
  const auto type = self.scalar_type();
  const bool lt_type = type == at::kHalf || type == at::kFloat || type == at::kDouble || type == at::kBFloat16;
  const bool reduced = type == at::kHalf || type == at::kBFloat16;
  return result.dim() == 2 && result.is_contiguous() && lt_type && mat2.size(0) >= 2 &&
         mat2.size(0) <= kMaxLtDim && mat2.size(1) >= 2 && mat2.size(1) <= kMaxLtDim && mat1.size(0) <= kMaxLtDim &&
         mat1.size(1) <= kMaxLtDim && (!reduced || (isPackedMatrix(mat1) && isPackedMatrix(mat2)));
}


// Assigns beta*self and gamma*other to the two places the fused call offers: a bias, one row of n
// values added unscaled to the output rows, and an addend, an m x n matrix with its own factor.
// With self of shape (n), beta 1, other (m, n) and gamma 0.5, self becomes the bias and other the
// addend. A term that finds no place keeps its handled flag false and must be added by the caller.
FusedEpiloguePlan planFusedEpilogue(const at::Tensor& self, const c10::Scalar& beta, const at::Tensor& other,
                                    const c10::Scalar& gamma, int64_t m, int64_t n) {
  const bool beta_zero = beta.toComplexDouble() == 0.0;
  const bool gamma_zero = gamma.toComplexDouble() == 0.0;
  FusedEpiloguePlan plan;
  // A zero factor settles a term before its tensor is looked at, so self may hold unset memory and
  // other may be undefined.
  plan.self_handled = beta_zero;
  plan.other_handled = gamma_zero;
  auto full = [&](const at::Tensor& t) {
    return t.defined() && t.dim() == 2 && t.size(0) == m && t.size(1) == n && t.is_contiguous();
  };
  auto row = [&](const at::Tensor& t) { return t.defined() && t.dim() == 1 && t.size(0) == n && t.is_contiguous(); };
  auto take_addend = [&](FusedOperand which) {
    plan.addend = which;
    (which == FusedOperand::Self ? plan.self_handled : plan.other_handled) = true;
  };
  // The bias has no factor in the fused call, so this needs exactly 1; a row-shaped self with beta
  // 2 stays unhandled. Self is tried before other, and whichever becomes the bias leaves the
  // addend free for its partner.
  if (beta.toComplexDouble() == 1.0 && row(self)) {
    plan.bias = FusedOperand::Self;
    plan.self_handled = true;
    if (!gamma_zero && full(other)) take_addend(FusedOperand::Other);
  } else if (gamma.toComplexDouble() == 1.0 && row(other)) {
    plan.bias = FusedOperand::Other;
    plan.other_handled = true;
    if (!beta_zero && full(self)) take_addend(FusedOperand::Self);
  } else if (!beta_zero && full(self)) {
    take_addend(FusedOperand::Self);
  } else if (!gamma_zero && full(other)) {
    take_addend(FusedOperand::Other);
  }
  return plan;
}

namespace {

void checkOneFloat(const std::optional<at::Tensor>& scale, const char* name) {
  if (!scale.has_value()) return;
  TORCH_SYM_CHECK(scale->sym_numel().sym_eq(1), name, " must be a float scalar, got ", scale->sym_numel(), " values");
  TORCH_CHECK_NOT_IMPLEMENTED(scale->scalar_type() == at::kFloat, name, " must be a float scalar, got ",
                              scale->scalar_type());
}

}  // namespace

void check_scaled_mm_scales(const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                            const std::optional<at::Tensor>& scale_result) {
  checkOneFloat(scale_a, "scale_a");
  checkOneFloat(scale_b, "scale_b");
  checkOneFloat(scale_result, "scale_result");
}

// Applies the dtype rules of the GPU product, which are narrower than those of
// `check_scaled_linear_operands`: a Float bias passes there and fails here. The bias follows the
// output: BFloat16 for a Float or BFloat16 output, Half for a Half output, either of the two for a
// float8 output.
void check_scaled_mm_dtypes(c10::ScalarType mat1_type, c10::ScalarType mat2_type,
                            const std::optional<at::Tensor>& bias, c10::ScalarType out_type) {
  TORCH_CHECK_NOT_IMPLEMENTED(isFloat8Type(mat1_type), "Expected mat1 to be Float8 matrix got ", mat1_type);
  TORCH_CHECK_NOT_IMPLEMENTED(isFloat8Type(mat2_type), "Expected mat2 to be Float8 matrix got ", mat2_type);
  TORCH_CHECK_NOT_IMPLEMENTED(!(mat1_type == at::kFloat8_e5m2 && mat2_type == at::kFloat8_e5m2),
                              "Multiplication of two Float8_e5m2 matrices is not supported");
  if (bias.has_value()) {
    const auto bias_type = bias->scalar_type();
    TORCH_CHECK_NOT_IMPLEMENTED(bias_type == at::kBFloat16 || bias_type == at::kHalf,
                                "Bias must be either Half or BFloat16, but got ", bias_type);
    TORCH_CHECK_NOT_IMPLEMENTED((out_type != at::kFloat && out_type != at::kBFloat16) || bias_type == at::kBFloat16,
                                "Bias must be BFloat16 to compute ", out_type, " output, but got ", bias_type);
    TORCH_CHECK_NOT_IMPLEMENTED(out_type != at::kHalf || bias_type == at::kHalf, "Bias must be Float16 to compute ",
                                out_type, " output, but got ", bias_type);
  }
}

// Two cases pass: the addend has exactly the requested dtype, or the output is float8 and the
// addend is Half or BFloat16. An absent `out_dtype` makes the first case false, so with a float8
// output taken from the input's dtype a float8 addend is refused.
void check_scaled_mm_mat3_dtype(const char* name, c10::ScalarType mat3_type,
                                const std::optional<c10::ScalarType>& out_dtype, c10::ScalarType out_type) {
  TORCH_CHECK_NOT_IMPLEMENTED(
      (out_dtype.has_value() && mat3_type == *out_dtype) ||
          (isFloat8Type(out_type) && (mat3_type == at::kHalf || mat3_type == at::kBFloat16)),
      name, " must have the same dtype as out (", out_type, ") or be Float16/BFloat16 when out_dtype is Float8, got ",
      mat3_type);
}

// Device-side check on the flattened 2-D operands, where sizes are concrete. The rows of mat1 are
// free while the other sizes must be multiples of 16: 5x32 by 32x48 passes, 5x32 by 32x40 fails
// since 40 % 16 is 8. `out_type` and `amax_type` are the dtypes of the tensors already allocated.
void check_scaled_mm_operands(const at::Tensor& mat1, const at::Tensor& mat2, const std::optional<at::Tensor>& mat3,
                              const std::optional<at::Tensor>& bias, const std::optional<c10::ScalarType>& out_dtype,
                              const std::optional<at::Tensor>& scale_a, const std::optional<at::Tensor>& scale_b,
                              const std::optional<at::Tensor>& scale_result, c10::ScalarType out_type,
                              c10::ScalarType amax_type) {
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix");
  TORCH_CHECK(!mat3.has_value() || mat3->dim() == 2, "mat3 must be a matrix");
  TORCH_CHECK(mat1.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (", mat1.size(0), "x",
              mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
  check_scaled_mm_scales(scale_a, scale_b, scale_result);
  TORCH_CHECK(!bias.has_value() || bias->numel() == mat2.size(1), "Bias must be size ", mat2.size(1), " but got ",
              bias->numel());
  TORCH_CHECK(mat1.size(1) % 16 == 0, "Expected trailing dimension of mat1 to be divisible by 16 ",
              "but got mat1 shape: (", mat1.size(0), "x", mat1.size(1), ".");
  TORCH_CHECK(mat2.size(0) % 16 == 0 && mat2.size(1) % 16 == 0, "mat2 shape (", mat2.size(0), "x", mat2.size(1),
              " must be divisible by 16");
  TORCH_CHECK(!out_dtype || *out_dtype == out_type, "out_dtype must match output matrix type");
  TORCH_CHECK(amax_type == at::kFloat, "amax must be a float scalar");
  check_scaled_mm_dtypes(mat1.scalar_type(), mat2.scalar_type(), bias, out_type);
}

// Has three outcomes. For an 8x48 output, a contiguous 8x48 addend returns true and is fused; a
// 1x48 addend with a BFloat16 output returns false, leaving the caller to broadcast it afterwards;
// the same 1x48 addend with a float8 output throws.
bool scaled_mm_fuses_mat3(const at::Tensor& mat3, const std::optional<c10::ScalarType>& out_dtype,
                          c10::ScalarType out_type, at::IntArrayRef out_sizes) {
  check_scaled_mm_mat3_dtype("mat3", mat3.scalar_type(), out_dtype, out_type);
  if (mat3.sizes() == out_sizes && mat3.is_contiguous()) return true;
  // Not fused, the addition would run as in-place ops on the output: an fp8
  // output has no kernels for them (and would add in fp8 precision).
  TORCH_CHECK(!isFloat8Type(out_type), "an `other` of shape ", mat3.sizes(), " cannot be fused into the GEMM's ",
              out_sizes, " output, and a ", out_type,
              " output cannot take it afterwards; pass `other` of the output's shape or a non-fp8 out_dtype");
  return false;
}

void check_addmm_operands(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (", mat1.size(0), "x",
              mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
}

// Self joins the device check just when `uses_self` says it will be read from a tensor other than
// the output. The output's shape is checked and not adjusted, so unlike the addmm driver this path
// needs it allocated at full size.
void check_baddbmm_operands(const at::Tensor& result, const at::Tensor& self, const at::Tensor& batch1,
                            const at::Tensor& batch2, bool uses_self) {
  TORCH_CHECK(batch1.dim() == 3, "batch1 must be a 3D tensor");
  TORCH_CHECK(batch2.dim() == 3, "batch2 must be a 3D tensor");
  std::vector<at::TensorArg> args{{result, "out", 0}, {batch1, "batch1", 2}, {batch2, "batch2", 3}};
  if (uses_self) args.emplace_back(self, "self", 1);
  at::checkAllSameGPU("baddbmm_out_cuda_impl", args);
  const int64_t bs = batch1.size(0);
  const int64_t contraction = batch1.size(2);
  TORCH_CHECK(batch2.size(0) == bs && batch2.size(1) == contraction,
              "Expected size for first two dimensions of batch2 tensor to be: [", bs, ", ", contraction,
              "] but got: [", batch2.size(0), ", ", batch2.size(1), "].");
  TORCH_CHECK(result.dim() == 3 && result.size(0) == bs && result.size(1) == batch1.size(1) &&
                  result.size(2) == batch2.size(2),
              "Expected the output of baddbmm to have shape [", bs, ", ", batch1.size(1), ", ", batch2.size(2),
              "] but got: ", result.sizes());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// addmm and baddbmm drivers

namespace {

using blas::GEMMAndBiasActivationEpilogue;
using detail::cublasCommonArgs;
using detail::prepare_batch_matrix_for_cublas;
using detail::prepare_matrix_for_cublas;
using detail::resolve_conj_if_indicated;

enum class Activation : int32_t {
  None = 0,
  RELU = 1,
  GELU = 2,
};

GEMMAndBiasActivationEpilogue activation_to_gemm_and_blas_arg(Activation a) {
  switch (a) {
    case Activation::None:
      return GEMMAndBiasActivationEpilogue::None;
    case Activation::RELU:
      return GEMMAndBiasActivationEpilogue::RELU;
    case Activation::GELU:
      return GEMMAndBiasActivationEpilogue::GELU;
  }
  TORCH_CHECK(false, "expected activation None, RELU or GELU, got code ", static_cast<int32_t>(a));
}

bool isZero(const Scalar& s) { return s.toComplexDouble() == 0.0; }

// Returns true for the exact text "1" alone; "true" or "yes" leave cuBLASLt enabled. The pointer
// is fetched once per process, so setting the variable after the first call has no effect.
bool getDisableAddmmCudaLt() {
  static const char* env_value = std::getenv("DISABLE_ADDMM_CUDA_LT");
  return env_value != nullptr && std::strcmp(env_value, "1") == 0;
}

// Taking the tensor by value copies the handle and not the data, so the in-place ops reach the
// caller's tensor. GELU uses the tanh form to give the same function as the fused epilogue.
void applyActivation_(at::Tensor t, Activation activation) {
  switch (activation) {
    case Activation::RELU:
      t.relu_();
      break;
    case Activation::GELU:
      at::gelu_(t, "tanh");
      break;
    case Activation::None:
      break;
    default:
      TORCH_CHECK(false, "Unsupported activation function");
  }
}

// One cuBLASLt matmul absorbing as much of beta*self, gamma*other and the
// activation as it can; the rest follows as separate in-place ops.
template <typename scalar_t>
void addmm_fused_step(const cublasCommonArgs& args, const at::Tensor& self, const Scalar& beta,
                      const at::Tensor& other_, const Scalar& gamma_, Activation activation, int64_t m, int64_t n,
                      const Scalar& alpha) {
  using opmath_t = at::opmath_type<scalar_t>;
  const detail::FusedEpiloguePlan plan = detail::planFusedEpilogue(self, beta, other_, gamma_, m, n);
  const at::Tensor* bias = plan.bias == detail::FusedOperand::Self    ? &self
                           : plan.bias == detail::FusedOperand::Other ? &other_
                                                                      : nullptr;
  const at::Tensor* addend = plan.addend == detail::FusedOperand::Self    ? &self
                             : plan.addend == detail::FusedOperand::Other ? &other_
                                                                          : nullptr;
  const Scalar addend_scale = plan.addend == detail::FusedOperand::Self    ? beta
                              : plan.addend == detail::FusedOperand::Other ? gamma_
                                                                           : Scalar(0);
  const int64_t addend_ld = addend ? addend->stride(args.transpose_result ? 0 : 1) : 0;
  // The activation may be fused just when no term is left to add, since it has to act on the full
  // sum: with a product of -3 and a leftover of 5, relu(-3) + 5 is 5 while relu(-3 + 5) is 2.
  const bool fuse_activation = plan.self_handled && plan.other_handled;
  const auto epilogue =
      fuse_activation ? activation_to_gemm_and_blas_arg(activation) : GEMMAndBiasActivationEpilogue::None;

  // Comparing with 't' loses nothing: 'c' needs a conjugated tensor, and `useLtInterface` admits
  // real dtypes alone.
  blas::gemm_and_bias<scalar_t>(args.transa == 't', args.transb == 't', args.m, args.n, args.k,
                                alpha.to<opmath_t>(), args.mata->const_data_ptr<scalar_t>(), args.lda,
                                args.matb->const_data_ptr<scalar_t>(), args.ldb,
                                bias ? bias->const_data_ptr<scalar_t>() : nullptr,
                                args.result->mutable_data_ptr<scalar_t>(), args.result_ld, epilogue,
                                addend_scale.to<opmath_t>(), addend ? addend->const_data_ptr<scalar_t>() : nullptr,
                                addend_ld);
  // Leftovers must go in before the activation below. The in-place additions also broadcast, which
  // the fused addend cannot: a self of shape (m, 1) ends here.
  if (!plan.self_handled) args.result->add_(self, beta);
  if (!plan.other_handled) args.result->add_(other_, gamma_);
  if (!fuse_activation) applyActivation_(*args.result, activation);
}

// Computes beta*self + alpha*(mat1 @ mat2) + gamma*other into `result`. Once the operands are
// checked and the output is shaped, one of two calls does the work: cuBLASLt with fused terms, or
// cuBLAS followed by separate addition and activation. `result` may be the same tensor as self for
// an in-place update, which rules out cuBLASLt. The ops below make the tensors' device current
// beforehand.
at::Tensor& addmm_out_cuda_impl(at::Tensor& result, const at::Tensor& self, const at::Tensor& mat1,
                                const at::Tensor& mat2, const Scalar& beta, const Scalar& alpha,
                                Activation activation, const std::optional<at::Tensor>& other, const Scalar& gamma) {
  TORCH_CHECK(mat1.dim() == 2 && mat2.dim() == 2, "tensors must be 2-D");
  TORCH_CHECK(mat1.dtype() == mat2.dtype(), "expected mat1 and mat2 to have the same dtype, but got: ", mat1.dtype(),
              " != ", mat2.dtype());
  at::TensorArg args_[]{{result, "out", 0}, {self, "self", 1}, {mat1, "mat1", 2}, {mat2, "mat2", 3}};
  at::checkAllSameGPU(__func__, args_);
  detail::check_addmm_operands(mat1, mat2);
  // `other` may become cuBLASLt's C matrix: it must be a device matrix of the
  // output's shape, checked before anything reads its pointer.
  if (other.has_value()) {
    at::TensorArg other_args[]{{result, "out", 0}, {*other, "other", 4}};
    at::checkAllSameGPU(__func__, other_args);
    TORCH_CHECK(other->dim() == 2 && other->size(0) == mat1.size(0) && other->size(1) == mat2.size(1),
                "addmm: other must have the output's shape [", mat1.size(0), ", ", mat2.size(1), "], got ",
                other->sizes());
  }

  static const bool disable_addmm_cuda_lt = getDisableAddmmCudaLt();
  const int64_t m = mat1.size(0);
  const int64_t n = mat2.size(1);
  bool use_lt = false;
  if (!result.is_same(self)) {
    // Settled before the output is resized or filled, because the two paths treat self
    // differently. cuBLASLt takes it as a separate operand, so nothing is copied. Plain cuBLAS
    // scales what the output already holds by beta, so self is first expanded to m x n and copied
    // in; with beta 0 the copy is skipped because BLAS then ignores the old contents.
    use_lt = !disable_addmm_cuda_lt && detail::useLtInterface(result, self, mat1, mat2);
    if (!use_lt) {
      const MaybeOwned<at::Tensor> self_ = at::expand_size(self, {m, n}, "addmm");
      at::native::resize_output(result, {m, n});
      if (!isZero(beta)) result.copy_(*self_);
    } else {
      at::native::resize_output(result, {m, n});
    }
  } else {
    TORCH_CHECK(result.dim() == 2, "tensors must be 2-D");
    TORCH_CHECK(self.size(0) == m, "self_ dim 0 must match mat1 dim 0");
    TORCH_CHECK(self.size(1) == n, "self_ dim 1 must match mat2 dim 1");
  }
  if (result.size(0) == 0 || result.size(1) == 0) return result;

  cublasCommonArgs args(mat1, mat2, result);

  at::Tensor other_;
  // Stays 0 when `other` is absent or its factor is 0, so later code tests `gamma_` alone and does
  // not read the undefined `other_`.
  Scalar gamma_ = 0;
  MaybeOwned<at::Tensor> other_prepared;
  if (other.has_value() && !isZero(gamma)) {
    bool unused = false;
    other_prepared = prepare_matrix_for_cublas(*other, unused);
    other_ = *other_prepared;
    gamma_ = gamma;
  }

  // The output has elements at this point, so an empty mat1 means an inner size of 0. The product
  // is then a sum of nothing, hence zeros: for 2x0 by 0x3, self of ones and beta 2, the output
  // becomes a 2x3 matrix of 2 before gamma*other is added.
  if (mat1.numel() == 0) {
    if (isZero(beta)) {
      result.zero_();
    } else {
      const MaybeOwned<at::Tensor> self_ = at::expand_size(self, {m, n}, "addmm");
      at::mul_out(result, *self_, at::native::scalar_tensor(beta, self.scalar_type(), std::nullopt, at::kCPU));
    }
    if (!isZero(gamma_)) result.add_(other_, gamma_);
    return result;
  }

  if (use_lt) {
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "addmm_cuda_lt", [&] {
      addmm_fused_step<scalar_t>(args, self, beta, other_, gamma_, activation, m, n, alpha);
    });
  } else {
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "addmm_cuda", [&] {
      using opmath_t = at::opmath_type<scalar_t>;
      // The output holds self at this point unless beta is 0, and gemm scales it by beta while
      // adding the product. Terms beyond that follow below, gamma*other before the activation.
      blas::gemm<scalar_t>(args.transa, args.transb, args.m, args.n, args.k, alpha.to<opmath_t>(),
                           args.mata->const_data_ptr<scalar_t>(), args.lda, args.matb->const_data_ptr<scalar_t>(),
                           args.ldb, beta.to<opmath_t>(), args.result->mutable_data_ptr<scalar_t>(), args.result_ld);
    });
    if (!isZero(gamma_)) args.result->add_(other_, gamma_);
    applyActivation_(*args.result, activation);
  }
  // A different tensor here means the output's strides did not suit cuBLAS or it was a conjugated
  // view, so the product sits in a copy.
  if (!result.is_same(*args.result)) result.copy_(*args.result);
  return result;
}

// Batched driver: computes beta*self + alpha*(batch1 @ batch2) into an output that already has its
// full shape. With a nonzero beta self is copied in first and bgemm scales it in place, so there
// is no fused path here. With beta 0 the values of self are not read, but its dtype still selects
// the kernel type; `cublas_lowp_bmm` relies on this by passing the output as self.
const at::Tensor& baddbmm_out_cuda_impl(const at::Tensor& result, const at::Tensor& self, const at::Tensor& batch1,
                                        const at::Tensor& batch2, const Scalar& beta, const Scalar& alpha) {
  const bool uses_self = !isZero(beta);
  detail::check_baddbmm_operands(result, self, batch1, batch2, uses_self && !result.is_same(self));
  if (uses_self) {
    const MaybeOwned<at::Tensor> self_ =
        at::expand_size(self, {batch1.size(0), batch1.size(1), batch2.size(2)}, "baddbmm_out_cuda_impl");
    TORCH_CHECK(self.dtype() == batch1.dtype(), "Input dtypes must be the same, got: input ", self.dtype(),
                ", batch1: ", batch1.dtype(), ", batch2: ", batch2.dtype());
    if (!result.is_same(*self_)) result.copy_(*self_);
  }
  if (result.numel() == 0) return result;
  // An inner size of 0 makes the product zero. With a nonzero beta the output already holds self,
  // so scaling it is the whole answer; with beta 0 it may hold unset memory and must be zeroed, as
  // multiplying could keep a NaN.
  if (batch1.size(2) == 0) {
    if (isZero(beta)) return result.zero_();
    return result.mul_(beta);
  }

  const auto strides = result.strides();
  const auto sizes = result.sizes();
  bool transpose_result = false;
  MaybeOwned<at::Tensor> result_;
  // Looks for an order cuBLAS can write. By columns needs no change; by rows is served by
  // computing the transposed product with swapped factors. A single column or row makes the other
  // stride meaningless, so its size is tested too.
  if (strides[1] == 1 && (sizes[2] == 1 || strides[2] >= std::max<int64_t>(1, sizes[1]))) {
    result_ = resolve_conj_if_indicated(result, true);
  } else if (strides[2] == 1 && (sizes[1] == 1 || strides[1] >= std::max<int64_t>(1, sizes[2]))) {
    transpose_result = true;
    result_ = resolve_conj_if_indicated(result, true);
  } else {
    // Neither order fits: cloning the transposed view in row-major order and transposing back
    // gives a column-major copy, so `transpose_result` stays false. The clone carries over the
    // contents, which a nonzero beta needs.
    result_ = MaybeOwned<at::Tensor>::owned(result.transpose(1, 2).clone(at::MemoryFormat::Contiguous).transpose(1, 2));
  }

  const int leading_dim = transpose_result ? 1 : 2;
  // From here sizes are those of the BLAS call. A fresh output of 2x4 matrices is row-major, so
  // for 2x3 by 3x4 factors the call has m = 4, n = 2, k = 3 with batch2 first, and lda = 4, ldb =
  // 3, ldc = 4 when both factors are contiguous.
  const int64_t m = result_->sizes()[transpose_result ? 2 : 1];
  const int64_t n = result_->sizes()[leading_dim];
  const int64_t k = (transpose_result ? batch2 : batch1).sizes()[leading_dim];

  int64_t lda = 0, ldb = 0;
  bool transpose_batch1 = false, transpose_batch2 = false;
  const auto batch1_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch2 : batch1, transpose_batch1, lda, transpose_result, m, k);
  const auto batch2_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch1 : batch2, transpose_batch2, ldb, transpose_result, k, n);
  const int64_t ldc = result_->strides()[leading_dim];
  const int64_t num_batches = result_->sizes()[0];

  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "baddbmm_cuda", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    const char transa = transpose_batch1 ? (batch1_->is_conj() ? 'c' : 't') : 'n';
    const char transb = transpose_batch2 ? (batch2_->is_conj() ? 'c' : 't') : 'n';
    // `strides()[0]` is the distance between consecutive matrices of a batch, taken from the
    // prepared tensors because a copied factor can have other strides than its source.
    blas::bgemm<scalar_t>(transa, transb, m, n, k, alpha.to<opmath_t>(), batch1_->const_data_ptr<scalar_t>(), lda,
                          batch1_->strides()[0], batch2_->const_data_ptr<scalar_t>(), ldb, batch2_->strides()[0],
                          beta.to<opmath_t>(), result_->mutable_data_ptr<scalar_t>(), ldc, result_->strides()[0],
                          num_batches);
  });
  if (!result.is_same(*result_)) result.copy_(*result_);
  return result;
}

// Whether `t` of sizes (s0, s1, s2) can be viewed as (s0*s1, s2) without a copy.
bool viewableAs2d(const at::Tensor& t) {
  // Asks whether the first two dimensions follow each other in memory. Sizes (2, 3, 4) with
  // strides (12, 4, 1) pass and view as (6, 4); after swapping the first two, sizes (3, 2, 4) with
  // strides (4, 12, 1) do not.
  return t.dim() == 3 && at::detail::computeStride(t.sizes(), t.strides(), at::IntArrayRef{t.size(0) * t.size(1), t.size(2)}).has_value();
}

at::Tensor view2d(const at::Tensor& t) { return t.view({t.size(0) * t.size(1), t.size(2)}); }

}  // namespace

// ---------------------------------------------------------------------------
// Low-precision GEMM ops

// Output of the 2-D ops, after the factors' rank check.
at::Tensor allocateAddmmOut(const at::Tensor& like, const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.dim() == 2 && mat2.dim() == 2, "tensors must be 2-D");
  return at::empty({mat1.size(0), mat2.size(1)}, like.options());
}

// Sets the pattern of the ops below: check operands, hand tensors that are not on CUDA, meta ones
// included, to ATen, then make the tensor's device current and run the driver on a fresh output.
// The output takes dtype and device from self.
at::Tensor cublas_lowp_addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                             const Scalar& beta, const Scalar& alpha) {
  check_mm_operands("cublas_lowp_addmm", {&mat1, "mat1"}, {&mat2, "mat2"}, {{&self, "self"}, beta, alpha});
  if (!self.is_cuda()) return at::addmm(self, mat1, mat2, beta, alpha);
  const c10::cuda::CUDAGuard guard(self.device());
  at::Tensor out = allocateAddmmOut(self, mat1, mat2);
  addmm_out_cuda_impl(out, self, mat1, mat2, beta, alpha, Activation::None, std::nullopt, 1.0);
  return out;
}

at::Tensor cublas_lowp_addmm_add(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                                 const at::Tensor& other, const Scalar& beta, const Scalar& alpha,
                                 const Scalar& gamma) {
  check_mm_operands("cublas_lowp_addmm_add", {&mat1, "mat1"}, {&mat2, "mat2"},
                    {{&self, "self"}, beta, alpha, {&other, "other"}, gamma});
  if (!self.is_cuda()) {
    return at::add(cublas_lowp_addmm(self, mat1, mat2, beta, alpha), other, gamma);
  }
  const c10::cuda::CUDAGuard guard(self.device());
  at::Tensor out = allocateAddmmOut(self, mat1, mat2);
  // The driver reads `other` through pointers of the output's type and requires the output's
  // shape, so other cases are left to `at::add`, which broadcasts and promotes. A row of n values
  // is one of them, even though the planner could take it as a bias.
  if (out.scalar_type() == other.scalar_type() && out.sizes() == other.sizes()) {
    addmm_out_cuda_impl(out, self, mat1, mat2, beta, alpha, Activation::None, other, gamma);
    return out;
  }
  addmm_out_cuda_impl(out, self, mat1, mat2, beta, alpha, Activation::None, std::nullopt, 1.0);
  return at::add(out, other, gamma);
}

at::Tensor cublas_lowp_addmm_activation(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                                        const Scalar& beta, const Scalar& alpha, bool use_gelu) {
  check_mm_operands("cublas_lowp_addmm_activation", {&mat1, "mat1"}, {&mat2, "mat2"},
                    {{&self, "self"}, beta, alpha, {}, 1, use_gelu ? "gelu" : "relu"});
  if (!self.is_cuda()) {
    // PyTorch's _addmm_activation applies the exact GELU off the GPU; this op's
    // GELU is the tanh approximation of the cuBLASLt epilogue on every path.
    at::Tensor out = at::addmm(self, mat1, mat2, beta, alpha);
    return use_gelu ? at::gelu_(out, "tanh") : at::relu_(out);
  }
  const c10::cuda::CUDAGuard guard(self.device());
  at::Tensor out = allocateAddmmOut(self, mat1, mat2);
  addmm_out_cuda_impl(out, self, mat1, mat2, beta, alpha, use_gelu ? Activation::GELU : Activation::RELU,
                      std::nullopt, 1.0);
  return out;
}

at::Tensor cublas_lowp_mm(const at::Tensor& input, const at::Tensor& mat2) {
  check_mm_operands("cublas_lowp_mm", {&input, "input"}, {&mat2, "mat2"});
  if (!input.is_cuda()) return at::mm(input, mat2);
  const c10::cuda::CUDAGuard guard(input.device());
  at::Tensor out = allocateAddmmOut(input, input, mat2);
  // The output stands in for self with beta 0, so its unset contents are not read. Because result
  // and self are then one tensor, the driver does not consider cuBLASLt and this op runs on plain
  // cuBLAS.
  addmm_out_cuda_impl(out, out, input, mat2, 0, 1, Activation::None, std::nullopt, 1.0);
  return out;
}

at::Tensor cublas_lowp_baddbmm(const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2,
                               const Scalar& beta, const Scalar& alpha) {
  check_bmm_operands("cublas_lowp_baddbmm", {&batch1, "batch1"}, {&batch2, "batch2"}, {{&self, "self"}, beta, alpha});
  if (!self.is_cuda()) return at::baddbmm(self, batch1, batch2, beta, alpha);
  const c10::cuda::CUDAGuard guard(self.device());
  at::Tensor out = at::empty({batch1.size(0), batch1.size(1), batch2.size(2)}, self.options());
  baddbmm_out_cuda_impl(out, self, batch1, batch2, beta, alpha);
  return out;
}

at::Tensor cublas_lowp_bmm(const at::Tensor& input, const at::Tensor& mat2) {
  // Named as the batched driver names them.
  check_bmm_operands("cublas_lowp_bmm", {&input, "batch1"}, {&mat2, "batch2"});
  if (!input.is_cuda()) return at::bmm(input, mat2);
  const c10::cuda::CUDAGuard guard(input.device());
  at::Tensor out = at::empty({input.size(0), input.size(1), mat2.size(2)}, input.options());
  // As in `cublas_lowp_mm`, the output fills the place of self, and beta 0 keeps its contents from
  // being read.
  baddbmm_out_cuda_impl(out, out, input, mat2, 0, 1);
  return out;
}

at::Tensor cublas_lowp_matmul(const at::Tensor& input, const at::Tensor& other) {
  check_matmul_operands("cublas_lowp_matmul", input, other);
  if (!input.is_cuda()) return at::matmul(input, other);
  const int64_t d1 = input.dim();
  const int64_t d2 = other.dim();
  if (d1 == 1 && d2 == 1) return at::dot(input, other);
  // A vector on the left becomes a 1xK matrix and the added row dimension is dropped from the
  // result. Matrix by vector and batched shapes are left to ATen's matmul below.
  if (d1 == 1 && d2 == 2) return cublas_lowp_mm(input.unsqueeze(0), other).squeeze_(0);
  if (d1 == 2 && d2 == 2) return cublas_lowp_mm(input, other);
  return at::matmul(input, other);
}

at::Tensor cublas_lowp_linear(const at::Tensor& input, const at::Tensor& weight,
                              const std::optional<at::Tensor>& bias) {
  const bool has_bias = bias.has_value() && bias->defined();
  check_linear_operands("cublas_lowp_linear", input, weight, {{has_bias ? &*bias : nullptr, "bias"}});
  if (!input.is_cuda()) return at::linear(input, weight, bias);
  auto linear2d = [&](const at::Tensor& x) {
    // The weight is stored as (out, in), so its transpose is the right-hand factor. A bias of n
    // values goes in as self with beta 1, the exact form `planFusedEpilogue` accepts as a fused
    // bias; without one the product goes through `cublas_lowp_mm`.
    return has_bias ? cublas_lowp_addmm(*bias, x, weight.t(), 1, 1) : cublas_lowp_mm(x, weight.t());
  };
  if (input.dim() == 2) return linear2d(input);
  // Flattening turns the batch into one larger product: input (2, 5, 16) becomes (10, 16), and
  // with 8 out features the (10, 8) result is viewed back as (2, 5, 8). Inputs with gaps between
  // the leading dimensions take the matmul below.
  if (viewableAs2d(input)) {
    at::Tensor out = linear2d(view2d(input));
    return out.view({input.size(0), input.size(1), out.size(1)});
  }
  if (has_bias && input.dim() == 1 && weight.dim() == 2) {
    return cublas_lowp_addmm(*bias, input.unsqueeze(0), weight.t(), 1, 1).squeeze_(0);
  }
  at::Tensor output = cublas_lowp_matmul(input, weight.t());
  // In-place addition is possible since the matmul result is new, and it broadcasts the bias over
  // the leading dimensions.
  if (has_bias) output.add_(*bias);
  return output;
}

at::Tensor cublas_lowp_linear_activation(const at::Tensor& input, const at::Tensor& weight,
                                         const std::optional<at::Tensor>& bias, bool use_gelu) {
  const bool has_bias = bias.has_value() && bias->defined();
  check_linear_operands("cublas_lowp_linear_activation", input, weight,
                        {{has_bias ? &*bias : nullptr, "bias"}, 1, 1, {}, 1, use_gelu ? "gelu" : "relu"});
  if (!input.is_cuda() || (input.dim() != 2 && !viewableAs2d(input))) {
    at::Tensor output = cublas_lowp_linear(input, weight, bias);
    return use_gelu ? at::gelu_(output, "tanh") : at::relu_(output);
  }
  auto linear2d = [&](const at::Tensor& x) {
    if (has_bias) return cublas_lowp_addmm_activation(*bias, x, weight.t(), 1, 1, use_gelu);
    // beta 0: the placeholder is never read, and the activation stays fused.
    const at::Tensor placeholder = at::empty({weight.size(0)}, input.options());
    // Going through the activation op rather than `cublas_lowp_mm` keeps cuBLASLt open: the
    // placeholder is a tensor apart from the output, and its zero factor marks self as handled in
    // `planFusedEpilogue`.
    return cublas_lowp_addmm_activation(placeholder, x, weight.t(), 0, 1, use_gelu);
  };
  if (input.dim() == 2) return linear2d(input);
  at::Tensor out = linear2d(view2d(input));
  return out.view({input.size(0), input.size(1), out.size(1)});
}

at::Tensor cublas_lowp_linear_add(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other,
                                  const std::optional<at::Tensor>& bias, const Scalar& alpha) {
  const bool has_bias = bias.has_value() && bias->defined();
  check_linear_operands("cublas_lowp_linear_add", input, weight,
                        {{has_bias ? &*bias : nullptr, "bias"}, 1, 1, {&other, "other"}, alpha});
  // An addend that grows the result is added afterwards, as PyTorch adds it:
  // the drivers take it only as an addend of the product's own shape.  (Read
  // on CUDA tensors only: a traced meta tensor has no plain sizes.)
  const auto grows_result = [&] {
    // Builds the product's shape and asks whether `other` broadcasts to it. For input (4, 16) and
    // 8 out features the shape is (4, 8): `other` of (8) or (1, 8) fits, while (3, 4, 8) would
    // enlarge the result.
    std::vector<int64_t> result_sizes(input.sizes().begin(), input.sizes().end() - 1);
    result_sizes.push_back(weight.size(0));
    return !at::is_expandable_to(other.sizes(), result_sizes);
  };
  if (!input.is_cuda() || input.scalar_type() != other.scalar_type() || grows_result()) {
    return at::add(cublas_lowp_linear(input, weight, bias), other, alpha);
  }
  // Without a bias, `other` stands in as self with beta 0 and is not read there.
  auto linear_add2d = [&](const at::Tensor& x, const at::Tensor& o) {
    // With a bias both terms may be fused in one call, the bias as the row and `o` as the full
    // addend scaled by alpha. Without one, passing `o` as self keeps self distinct from the
    // output, so cuBLASLt remains available.
    return has_bias ? cublas_lowp_addmm_add(*bias, x, weight.t(), o, 1, 1, alpha)
                    : cublas_lowp_addmm_add(o, x, weight.t(), o, 0, 1, alpha);
  };
  if (input.dim() == 2) return linear_add2d(input, other);
  const int64_t n = weight.size(0);
  const int64_t rows = viewableAs2d(input) ? input.size(0) * input.size(1) : -1;
  // `other` can follow the flattening if it has as many values as the output and compatible
  // strides: for input (2, 5, 16) and 8 out features, (2, 5, 8) has 80 values and views as (10,
  // 8), while (5, 8) has 40 and goes to the separate addition at the end. `grows_result` has
  // already diverted a (10, 8) `other`, which matches the count but not the shape.
  if (rows >= 0 && other.numel() == rows * n &&
      at::detail::computeStride(other.sizes(), other.strides(), at::IntArrayRef{rows, n}).has_value()) {
    at::Tensor r = linear_add2d(view2d(input), other.view({-1, n}));
    return r.view({input.size(0), input.size(1), r.size(1)});
  }
  if (input.dim() == 1 && weight.dim() == 2) return linear_add2d(input.unsqueeze(0), other.unsqueeze(0)).squeeze_(0);
  return at::add(cublas_lowp_linear(input, weight, bias), other, alpha);
}

// ---------------------------------------------------------------------------
// fp8 scaled linear

namespace {

bool _scaled_mm_allowed_device() {
  const cudaDeviceProp* dprops = at::cuda::getCurrentDeviceProperties();
  return dprops->major >= 9 || (dprops->major == 8 && dprops->minor == 9);
}

// Matching is exact, so "ReLU" is refused. The public op calls this ahead of its meta branch,
// which makes a bad name fail while tracing.
GEMMAndBiasActivationEpilogue parseActivation(const std::optional<std::string>& activation) {
  if (!activation.has_value()) return GEMMAndBiasActivationEpilogue::None;
  if (*activation == "relu") return GEMMAndBiasActivationEpilogue::RELU;
  if (*activation == "gelu") return GEMMAndBiasActivationEpilogue::GELU;
  TORCH_CHECK(false, "Unsupported activation: ", *activation);
}

at::Tensor undefinedIfAbsent(const std::optional<at::Tensor>& t) { return t.has_value() ? *t : at::Tensor(); }

// Runs one fp8 product into `out` and resizes `out` and `amax` itself, so both may arrive empty.
// Product, bias and scales go into a single cuBLASLt call; the addend and the activation join them
// if `scaled_mm_fuses_mat3` agrees, else both follow as in-place ops. Without an addend the
// activation is fused.
void _scaled_mm_out_cuda(const at::Tensor& mat1, const at::Tensor& mat2, const std::optional<at::Tensor>& mat3,
                         const std::optional<at::Tensor>& bias, GEMMAndBiasActivationEpilogue activation,
                         const std::optional<c10::ScalarType>& out_dtype, const std::optional<at::Tensor>& scale_a,
                         const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                         bool use_fast_accum, at::Tensor& out, at::Tensor& amax) {
  TORCH_CHECK(_scaled_mm_allowed_device(),
              "_scaled_mm_out_cuda is only supported on CUDA devices with compute capability >= 9.0 or 8.9");
  const c10::cuda::CUDAGuard guard(mat1.device());
  detail::check_scaled_mm_operands(mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result,
                                   out.scalar_type(), amax.scalar_type());
  // cuBLASLt reads every scale from device memory: scales take part in the
  // same-device check like the other operands.
  {
    // Named locals are needed because `TensorArg` keeps a reference to its tensor and would dangle
    // on a temporary. An absent operand becomes an undefined tensor, which `checkAllSameGPU`
    // passes over.
    const at::Tensor bias_t = undefinedIfAbsent(bias);
    const at::Tensor scale_a_t = undefinedIfAbsent(scale_a);
    const at::Tensor scale_b_t = undefinedIfAbsent(scale_b);
    const at::Tensor scale_result_t = undefinedIfAbsent(scale_result);
    at::TensorArg targs[]{{mat1, "mat1", 0},     {mat2, "mat2", 1},
                          {bias_t, "bias", 2},    {scale_a_t, "scale_a", 3},
                          {scale_b_t, "scale_b", 4}, {scale_result_t, "scale_result", 5},
                          {out, "out", 6},       {amax, "amax", 7}};
    at::checkAllSameGPU(__func__, targs);
  }
  // Must come before the argument setup, which reads the output's strides. The empty shape for
  // `amax` means a 0-D tensor with one value.
  at::native::resize_output(out, {mat1.size(0), mat2.size(1)});
  at::native::resize_output(amax, {});

  cublasCommonArgs args(mat1, mat2, out);
  // Holds for the layouts the public op passes. With input 8x32 and weight 48x32, the output is
  // row-major, so the factors swap: the column-major transposed weight becomes the first operand
  // with 't' and the row-major input the second with 'n', giving m = 48, k = 32, n = 8.
  TORCH_CHECK(args.transa == 't' && args.transb == 'n',
              "Only multiplication of row-major and column-major matrices is supported by cuBLASLt. But got transa: ",
              args.transa, " and transb: ", args.transb);

  MaybeOwned<at::Tensor> mat3_;
  int64_t mat3_ld = 0;
  bool mat3_fused = false;
  auto epilogue = activation;
  if (mat3.has_value()) {
    // Must precede the GEMM, as its answer decides which epilogue is passed. An addend left out
    // defers the activation too, which has to see the complete sum.
    mat3_fused = detail::scaled_mm_fuses_mat3(*mat3, out_dtype, out.scalar_type(), out.sizes());
    if (mat3_fused) {
      bool unused = false;
      mat3_ = prepare_matrix_for_cublas(*mat3, unused);
      mat3_ld = mat3_->stride(args.transpose_result ? 0 : 1);
    } else {
      epilogue = GEMMAndBiasActivationEpilogue::None;
    }
  }

  // The environment variable can turn fast accumulation on but not off: a true argument wins
  // without reading it. It is read anew on calls that pass false, and text that is not a switch
  // throws.
  const bool fast_accum = use_fast_accum || utils::getEnvVar<bool>("ZOLVANE_GEMM_USE_FAST_ACCUM", false).value_or(false);
  auto data = [](const std::optional<at::Tensor>& t) -> const void* { return t.has_value() ? t->const_data_ptr() : nullptr; };
  // A dtype is passed even without a bias. It is then the output's own, except for a float8
  // output, where Half stands in because a bias may not be float8.
  const auto bias_dtype = bias.has_value() ? bias->scalar_type()
                                           : (isFloat8Type(out.scalar_type()) ? at::kHalf : out.scalar_type());
  blas::scaled_gemm(args.transa, args.transb, args.m, args.n, args.k, args.mata->const_data_ptr(), data(scale_a),
                    args.lda, args.mata->scalar_type(), args.matb->const_data_ptr(), data(scale_b), args.ldb,
                    args.matb->scalar_type(), mat3_fused ? mat3_->const_data_ptr() : nullptr, mat3_ld,
                    mat3_fused ? mat3_->scalar_type() : out.scalar_type(), data(bias), bias_dtype, epilogue,
                    args.result->mutable_data_ptr(), data(scale_result), args.result_ld, out.scalar_type(),
                    amax.mutable_data_ptr(), fast_accum);

  // Reached with non-float8 outputs alone, since `scaled_mm_fuses_mat3` throws otherwise. The
  // addition broadcasts, for example a 1x48 addend over an 8x48 output, and the activation follows
  // it.
  if (mat3.has_value() && !mat3_fused) {
    out.add_(*mat3);
    if (activation == GEMMAndBiasActivationEpilogue::RELU) at::relu_(out);
    if (activation == GEMMAndBiasActivationEpilogue::GELU) at::gelu_(out, "tanh");
  }
}

at::Tensor _scaled_mm_cuda(const at::Tensor& mat1, const at::Tensor& mat2, const std::optional<at::Tensor>& mat3,
                           const std::optional<at::Tensor>& bias, GEMMAndBiasActivationEpilogue activation,
                           const std::optional<c10::ScalarType>& out_dtype, const std::optional<at::Tensor>& scale_a,
                           const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                           bool use_fast_accum) {
  // Both tensors start with no elements and are sized by the callee. `amax` exists because the
  // product call takes a pointer for it; its value is not returned.
  at::Tensor out = at::empty({0}, mat1.options().dtype(out_dtype.value_or(mat1.scalar_type())));
  at::Tensor amax = at::empty({0}, mat1.options().dtype(at::kFloat));
  _scaled_mm_out_cuda(mat1, mat2, mat3, bias, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum,
                      out, amax);
  return out;
}

}  // namespace

// Flattens input and addend to matrices, runs one scaled fp8 product with bias, addend and
// activation, and restores the leading dimensions. The checks before the meta branch use symbolic
// sizes and also see CPU tensors, which are refused after it. Input (2, 4, 32) with weight (48,
// 32) runs as 8x32 by 32x48 and returns (2, 4, 48).
at::Tensor cublas_mixgemm_add_activation(const at::Tensor& input_, const at::Tensor& weight_,
                                         const std::optional<at::Tensor>& bias,
                                         const std::optional<at::Tensor>& other,
                                         const std::optional<std::string>& activation,
                                         const std::optional<c10::ScalarType>& out_dtype,
                                         const std::optional<at::Tensor>& scale_a,
                                         const std::optional<at::Tensor>& scale_b,
                                         const std::optional<at::Tensor>& scale_result, bool use_fast_accum) {
  // Every call, meta included, checks its operands as zolvane_inductor::mixgemm
  // does, the dtypes the GPU's product takes, and its activation and addend: a
  // compiler must not trace a call that the device then refuses.  Only the
  // sizes the GPU's product refuses (not divisible by 16) are checked there.
  utils::OperandCheck("cublas_mixgemm_add_activation")
      .required(input_, "input")
      .required(weight_, "weight")
      .optional(bias, "bias")
      .optional(other, "other")
      .optional(scale_a, "scale_a")
      .optional(scale_b, "scale_b")
      .optional(scale_result, "scale_result")
      .same_device();
  utils::check_scaled_linear_operands("cublas_mixgemm_add_activation", input_, weight_, bias, out_dtype, scale_a,
                                      scale_b, scale_result, utils::ScaleForms::TensorWise);
  const auto epilogue = parseActivation(activation);
  c10::SymDimVector out_shape(input_.sym_sizes().begin(), input_.sym_sizes().end() - 1);
  out_shape.push_back(weight_.sym_size(0));
  if (other.has_value() && other->defined()) {
    // The addend meets the (rows, N) product as a (-1, last) matrix: the same
    // rows (or one), the same columns (or one).
    TORCH_CHECK(other->dim() >= 1, "cublas_mixgemm_add_activation expects `other` of at least one dimension");
    // Compares flattened shapes, which is stricter than broadcasting. For input (2, 4, 32) and 48
    // out features the output flattens to 8x48: `other` of (2, 4, 48) has 8 rows and (48) has one,
    // so both pass; (4, 48) has 4 rows and is refused, although it would broadcast to (2, 4, 48).
    const c10::SymInt rows = utils::matrix_rows(input_);
    const c10::SymInt other_rows = utils::matrix_rows(*other);
    const c10::SymInt& other_columns = other->sym_size(-1);
    TORCH_SYM_CHECK(other_rows.sym_eq(rows)
                        .sym_or(other_rows.sym_eq(1))
                        .sym_and(other_columns.sym_eq(weight_.sym_size(0)).sym_or(other_columns.sym_eq(1))),
                    "cublas_mixgemm_add_activation: other of shape ", other->sym_sizes(),
                    " cannot be added to an output of shape ", c10::SymIntArrayRef(out_shape));
  }
  const c10::ScalarType out_type = out_dtype.value_or(input_.scalar_type());
  detail::check_scaled_mm_scales(scale_a, scale_b, scale_result);
  detail::check_scaled_mm_dtypes(input_.scalar_type(), weight_.scalar_type(), bias, out_type);
  if (other.has_value() && other->defined()) {
    detail::check_scaled_mm_mat3_dtype("other", other->scalar_type(), out_dtype, out_type);
  }
  if (input_.is_meta()) {
    return at::empty_symint(out_shape, input_.options().dtype(out_type));
  }
  TORCH_CHECK(input_.is_cuda(), "cublas_mixgemm_add_activation is only supported on CUDA tensors");
  // `_scaled_mm_out_cuda` accepts one pair of layouts. A contiguous input is row-major and the
  // transpose of a contiguous weight is column-major, which is that pair.
  const at::Tensor input = input_.contiguous();
  const at::Tensor weight = weight_.contiguous();
  // Row counts spelled out: -1 cannot stand for them when the last size is 0.
  const at::Tensor mat1 = input.reshape_symint({utils::matrix_rows(input), input.sym_size(-1)});
  std::optional<at::Tensor> mat3;
  if (other.has_value() && other->defined()) {
    // `reshape` may return a view with gaps, so whether the addend can be fused is left to
    // `scaled_mm_fuses_mat3`.
    mat3 = other->reshape_symint({utils::matrix_rows(*other), other->sym_size(-1)});
  }
  at::Tensor out = _scaled_mm_cuda(mat1, weight.t(), mat3, bias, epilogue, out_dtype, scale_a, scale_b, scale_result,
                                   use_fast_accum);
  return out.reshape_symint(out_shape);
}

}  // namespace zolvane::cuda

// ---------------------------------------------------------------------------
// Registration of ops 1-11

namespace {

namespace zc = zolvane::cuda;
using c10::Scalar;
using OptTensor = std::optional<at::Tensor>;
const std::vector<at::Tag> kTags{zolvane::compat::kFixedStrideOrderTag};

}  // namespace

// Declares the schemas; the kernels are attached separately below under the same names. Argument
// order and optional markers have to agree with the lambdas in the macro, since registration
// compares the inferred signature with the schema.
TORCH_LIBRARY_FRAGMENT(zolvane_cuda, m) {
  m.def("cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor", kTags);
  m.def("cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, Scalar alpha, Scalar gamma) -> Tensor", kTags);
  m.def("cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, bool use_gelu) -> Tensor", kTags);
  m.def("cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor", kTags);
  m.def("cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) -> Tensor", kTags);
  m.def("cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor", kTags);
  m.def("cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor", kTags);
  m.def("cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", kTags);
  m.def("cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor", kTags);
  m.def("cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) -> Tensor", kTags);
  m.def("cublas_mixgemm_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor", kTags);
}

// The same kernels serve both keys: on a meta tensor each takes its own meta branch.
#define ZOLVANE_CUBLAS_GEMM_IMPLS(m)                                                                                  \
  m.impl("cublas_lowp_addmm", [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, Scalar beta, \
                                 Scalar alpha) { return zc::cublas_lowp_addmm(self, mat1, mat2, beta, alpha); });     \
  m.impl("cublas_lowp_addmm_add",                                                                                     \
         [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Tensor& other,          \
            Scalar beta, Scalar alpha, Scalar gamma) {                                                                \
           return zc::cublas_lowp_addmm_add(self, mat1, mat2, other, beta, alpha, gamma);                             \
         });                                                                                                          \
  m.impl("cublas_lowp_addmm_activation",                                                                              \
         [](const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, Scalar beta, Scalar alpha,        \
            bool use_gelu) { return zc::cublas_lowp_addmm_activation(self, mat1, mat2, beta, alpha, use_gelu); });    \
  m.impl("cublas_lowp_mm",                                                                                            \
         [](const at::Tensor& input, const at::Tensor& mat2) { return zc::cublas_lowp_mm(input, mat2); });            \
  m.impl("cublas_lowp_baddbmm",                                                                                       \
         [](const at::Tensor& self, const at::Tensor& batch1, const at::Tensor& batch2, Scalar beta, Scalar alpha) {  \
           return zc::cublas_lowp_baddbmm(self, batch1, batch2, beta, alpha);                                         \
         });                                                                                                          \
  m.impl("cublas_lowp_bmm",                                                                                           \
         [](const at::Tensor& input, const at::Tensor& mat2) { return zc::cublas_lowp_bmm(input, mat2); });           \
  m.impl("cublas_lowp_matmul",                                                                                        \
         [](const at::Tensor& input, const at::Tensor& other) { return zc::cublas_lowp_matmul(input, other); });      \
  m.impl("cublas_lowp_linear", [](const at::Tensor& input, const at::Tensor& weight, OptTensor bias) {                \
    return zc::cublas_lowp_linear(input, weight, bias);                                                               \
  });                                                                                                                 \
  m.impl("cublas_lowp_linear_activation",                                                                             \
         [](const at::Tensor& input, const at::Tensor& weight, OptTensor bias, bool use_gelu) {                       \
           return zc::cublas_lowp_linear_activation(input, weight, bias, use_gelu);                                   \
         });                                                                                                          \
  m.impl("cublas_lowp_linear_add",                                                                                    \
         [](const at::Tensor& input, const at::Tensor& weight, const at::Tensor& other, OptTensor bias,               \
            Scalar alpha) { return zc::cublas_lowp_linear_add(input, weight, other, bias, alpha); });                 \
  m.impl("cublas_mixgemm_add_activation",                                                                             \
         [](const at::Tensor& input, const at::Tensor& weight, OptTensor bias, OptTensor other,                       \
            std::optional<std::string> activation, std::optional<c10::ScalarType> out_dtype, OptTensor scale_a,       \
            OptTensor scale_b, OptTensor scale_result, bool use_fast_accum) {                                         \
           return zc::cublas_mixgemm_add_activation(input, weight, bias, other, activation, out_dtype, scale_a,       \
                                                    scale_b, scale_result, use_fast_accum);                           \
         });

TORCH_LIBRARY_IMPL(zolvane_cuda, DefaultBackend, m) { ZOLVANE_CUBLAS_GEMM_IMPLS(m) }

// A traced call thus passes the same operand checks as a device call. The `cublas_lowp` ops then
// go to ATen because `is_cuda()` is false, and the mixed op returns an empty tensor of the output
// shape.
TORCH_LIBRARY_IMPL(zolvane_cuda, Meta, m) { ZOLVANE_CUBLAS_GEMM_IMPLS(m) }
