#pragma once
// The one validation step every op of both libraries runs before it touches an
// operand: each tensor it needs is defined, and every tensor it was given sits on
// one device.  A CPU tensor mixed with a meta tensor is a mix like any other: the
// meta kernel would hand back a result that no computation ever filled.

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

#include <optional>
#include <vector>

namespace zolvane::utils {

// The rows of `t` seen as a (-1, last size) matrix: the product of its leading
// sizes, as a symbol.
c10::SymInt matrix_rows(const at::Tensor& t);

// Whether shapes `a` and `b` broadcast against each other: their trailing sizes
// equal, or one of each pair 1.
bool broadcasts_with(c10::SymIntArrayRef a, c10::SymIntArrayRef b);

// Refuses, naming `op` and `name`, a `tensor` that does not broadcast to the
// product `shape` without growing it: an addend the kernels expand to their
// product or add in place (PyTorch's meta kernels broadcast both ways).
void check_broadcasts_to(const char* op, const char* name, const at::Tensor& tensor, c10::SymIntArrayRef shape);

// Refuses, naming `op`, a bias of `input (..., K) @ weight (N, K).t()` that does
// not broadcast to both shapes it meets, by path: the result (..., N), and the
// product of the input's rows as one (rows, N) matrix.
void check_linear_bias(const char* op, const at::Tensor& bias, const at::Tensor& input,
                       const c10::SymInt& out_features);

class OperandCheck {
 public:
  explicit OperandCheck(const char* op) : op_(op) {}

  // A tensor the op cannot run without.
  OperandCheck& required(const at::Tensor& tensor, const char* name);
  // An optional operand; an absent or undefined one takes no part.
  OperandCheck& optional(const std::optional<at::Tensor>& tensor, const char* name);
  // An operand that may live on the CPU whatever the others' device (a
  // single-element scale read on the host); otherwise, and when the operands
  // named before it are on the CPU themselves, as `optional`.
  OperandCheck& host_or_same_device(const std::optional<at::Tensor>& tensor, const char* name);

  // Refuses tensors on more than one device, naming the first two that differ.
  void same_device() const;
  // Refuses tensors of more than one dtype, naming the first two that differ:
  // PyTorch's meta kernels of its products do not compare them, its CPU and GPU
  // kernels do.
  void same_dtype() const;
  // Refuses an operand of a dtype outside `supported`, which the kernels of
  // every device compute (PyTorch's meta kernels take any dtype), naming it.
  void supported_dtypes(c10::ArrayRef<c10::ScalarType> supported) const;

 private:
  struct Named {
    const at::Tensor* tensor;
    const char* name;
  };
  const char* op_;
  std::vector<Named> operands_;
};

}  // namespace zolvane::utils
