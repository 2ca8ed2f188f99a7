#pragma once
// The operand check of the low-precision GEMM ops, run first on every path (GPU,
// CPU, meta): what one path refuses, every path refuses, and a call every path
// takes gives one result dtype.  The dtypes are those the cuBLAS and cuBLASLt
// wrappers multiply, all operands of a product in one dtype as the drivers
// require; PyTorch's meta kernels of the products check neither.

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

namespace zolvane::cuda {

// One operand and the name an error gives it.
struct NamedTensor {
  const at::Tensor* tensor = nullptr;
  const char* name = nullptr;
};

// What a GEMM op computes besides its product: beta * self + alpha * product,
// then + gamma * other, then an activation.
struct GemmTail {
  NamedTensor self = {};             // the product's addend (addmm, baddbmm) or bias (linear): the product's
                                     // dtype, broadcast to its shape without growing it
  c10::Scalar beta = 1;              // scales self; must fit the product's math type
  c10::Scalar alpha = 1;             // scales the product; likewise
  NamedTensor other = {};            // added with type promotion afterwards (addmm_add, linear_add)
  c10::Scalar gamma = 1;             // scales other; must fit the sum's dtype, and be a number
  const char* activation = nullptr;  // "relu" or "gelu", applied last
};

// mat1 (m, k) @ mat2 (k, n): mm, addmm, addmm_add, addmm_activation.
void check_mm_operands(const char* op, NamedTensor mat1, NamedTensor mat2, const GemmTail& tail = {});

// batch1 (b, m, k) @ batch2 (b, k, n): bmm, baddbmm.
void check_bmm_operands(const char* op, NamedTensor batch1, NamedTensor batch2, const GemmTail& tail = {});

// PyTorch's matmul of operands of at least one dimension; sizes are matmul's own
// checks.
void check_matmul_operands(const char* op, const at::Tensor& input, const at::Tensor& other);

// input (..., K) @ weight (N, K).t(), the bias as `tail.self`, which must
// broadcast both to the result (..., N) and to the (rows, N) product of the
// input's rows as one matrix, as the paths meet it in either: linear,
// linear_activation, linear_add.
void check_linear_operands(const char* op, const at::Tensor& input, const at::Tensor& weight,
                           const GemmTail& tail = {});

}  // namespace zolvane::cuda
