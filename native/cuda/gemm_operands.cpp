#include "cuda/gemm_operands.h"

#include <ATen/OpMathType.h>
#include <c10/core/SymBool.h>
#include <c10/util/Exception.h>

#include <array>
#include <vector>

#include "common/dtype_rules.h"
#include "common/operand_checks.h"

namespace zolvane::cuda {

namespace {

// The element types of the cuBLAS wrappers' products.
constexpr std::array<c10::ScalarType, 6> kProductTypes{at::kHalf,   at::kBFloat16,     at::kFloat,
                                                       at::kDouble, at::kComplexFloat, at::kComplexDouble};

bool given(const NamedTensor& operand) { return operand.tensor != nullptr && operand.tensor->defined(); }

// Every operand on one device; the factors and self in one supported dtype.
// Returns that dtype.
c10::ScalarType checkDevicesAndDtypes(const char* op, NamedTensor first, NamedTensor second, const GemmTail& tail) {
  utils::OperandCheck devices(op);
  devices.required(*first.tensor, first.name).required(*second.tensor, second.name);
  if (given(tail.self)) devices.required(*tail.self.tensor, tail.self.name);
  if (tail.other.tensor != nullptr) devices.required(*tail.other.tensor, tail.other.name);
  devices.same_device();

  utils::OperandCheck product(op);
  product.required(*first.tensor, first.name).required(*second.tensor, second.name);
  if (given(tail.self)) product.required(*tail.self.tensor, tail.self.name);
  product.same_dtype();
  product.supported_dtypes(kProductTypes);
  return first.tensor->scalar_type();
}

// The scalars, the addend and the activation, in the dtypes the drivers compute
// them in: beta and alpha in the product's math type, the addend's scale in the
// sum's dtype (PyTorch's addition converts it so, and takes a bool scale only
// for a bool sum).  The addend broadcasts with the product of `product_sizes`,
// checked before anything is multiplied.
void checkTail(const char* op, c10::ScalarType product_type, c10::SymIntArrayRef product_sizes,
               const GemmTail& tail) {
  const c10::ScalarType math_type = at::toOpMathType(product_type);
  utils::check_scalar_converts(op, "beta", tail.beta, math_type);
  utils::check_scalar_converts(op, "alpha", tail.alpha, math_type);
  c10::ScalarType result_type = product_type;
  if (given(tail.other)) {
    const at::Tensor& other = *tail.other.tensor;
    TORCH_CHECK(utils::broadcasts_with(other.sym_sizes(), product_sizes), op, ": expected ", tail.other.name,
                " to broadcast with the product of shape ", product_sizes, ", got ", tail.other.name, " of shape ",
                other.sym_sizes());
    result_type = utils::sum_dtype(op, product_type, other, tail.other.name);
    TORCH_CHECK(!tail.gamma.isBoolean() || result_type == at::kBool, op, ": the scale of ", tail.other.name,
                " is a bool, which scales only a bool sum, not one of dtype ", result_type);
    utils::check_scalar_converts(op, "the scale of other", tail.gamma, result_type);
  }
  if (tail.activation != nullptr) utils::check_activation_dtype(op, tail.activation, result_type);
}

// Factors of `rank` dimensions whose inner sizes, and batch sizes, agree.
void checkFactors(const char* op, NamedTensor first, NamedTensor second, int64_t rank, const GemmTail& tail) {
  const c10::ScalarType type = checkDevicesAndDtypes(op, first, second, tail);
  const at::Tensor& a = *first.tensor;
  const at::Tensor& b = *second.tensor;
  TORCH_CHECK(a.dim() == rank && b.dim() == rank, op, ": expected ", rank, "-D ", first.name, " and ", second.name,
              ", got shapes ", a.sym_sizes(), " and ", b.sym_sizes());
  c10::SymBool fit = a.sym_size(-1).sym_eq(b.sym_size(-2));
  if (rank == 3) fit = fit.sym_and(a.sym_size(0).sym_eq(b.sym_size(0)));
  TORCH_SYM_CHECK(fit, op, ": ", first.name, " and ", second.name, " shapes cannot be multiplied (", a.sym_sizes(),
                  " and ", b.sym_sizes(), ")");
  std::vector<c10::SymInt> product(a.sym_sizes().begin(), a.sym_sizes().end() - 1);
  product.push_back(b.sym_size(-1));
  // The drivers expand self to the product, as PyTorch's CPU kernels do.
  if (given(tail.self)) utils::check_broadcasts_to(op, tail.self.name, *tail.self.tensor, product);
  checkTail(op, type, product, tail);
}

}  // namespace

void check_mm_operands(const char* op, NamedTensor mat1, NamedTensor mat2, const GemmTail& tail) {
  checkFactors(op, mat1, mat2, 2, tail);
}

void check_bmm_operands(const char* op, NamedTensor batch1, NamedTensor batch2, const GemmTail& tail) {
  checkFactors(op, batch1, batch2, 3, tail);
}

void check_matmul_operands(const char* op, const at::Tensor& input, const at::Tensor& other) {
  checkDevicesAndDtypes(op, {&input, "input"}, {&other, "other"}, {});
  TORCH_CHECK(input.dim() >= 1 && other.dim() >= 1, "both arguments to matmul need to be at least 1D, but they are ",
              input.dim(), "D and ", other.dim(), "D");
}

void check_linear_operands(const char* op, const at::Tensor& input, const at::Tensor& weight, const GemmTail& tail) {
  const c10::ScalarType type = checkDevicesAndDtypes(op, {&input, "input"}, {&weight, "weight"}, tail);
  TORCH_CHECK(input.dim() >= 1 && weight.dim() == 2, op,
              ": expected an input of at least one dimension and a 2-D weight (out features, in features), "
              "got shapes ",
              input.sym_sizes(), " and ", weight.sym_sizes());
  TORCH_SYM_CHECK(input.sym_size(-1).sym_eq(weight.sym_size(1)), op,
                  ": expected the input's last size to equal the weight's in features, got input of shape ",
                  input.sym_sizes(), " and weight of shape ", weight.sym_sizes());
  if (given(tail.self)) utils::check_linear_bias(op, *tail.self.tensor, input, weight.sym_size(0));
  std::vector<c10::SymInt> result(input.sym_sizes().begin(), input.sym_sizes().end() - 1);
  result.push_back(weight.sym_size(0));
  checkTail(op, type, result, tail);
}

}  // namespace zolvane::cuda
