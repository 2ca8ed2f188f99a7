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
