#include "common/operand_checks.h"

#include <c10/util/Exception.h>

namespace zolvane::utils {

OperandCheck& OperandCheck::required(const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(tensor.defined(), op_, ": ", name, " must be a tensor, got None");
  operands_.push_back({&tensor, name});
  return *this;
}

OperandCheck& OperandCheck::optional(const std::optional<at::Tensor>& tensor, const char* name) {
  if (tensor.has_value() && tensor->defined()) operands_.push_back({&*tensor, name});
  return *this;
}

OperandCheck& OperandCheck::host_or_same_device(const std::optional<at::Tensor>& tensor, const char* name) {
  const bool others_on_cpu = !operands_.empty() && operands_.front().tensor->device().is_cpu();
  if (tensor.has_value() && tensor->defined() && tensor->device().is_cpu() && !others_on_cpu) {
    TORCH_CHECK(tensor->sym_numel() == 1, op_, ": a CPU ", name, " must hold a single value, got ", tensor->numel());
    return *this;
  }
  return optional(tensor, name);
}

void OperandCheck::same_device() const {
  if (operands_.empty()) return;
  const Named& first = operands_.front();
  for (const Named& operand : operands_) {
    TORCH_CHECK(operand.tensor->device() == first.tensor->device(), op_,
                ": expected all tensor operands on one device, but ", first.name, " is on ",
                first.tensor->device(), " and ", operand.name, " is on ", operand.tensor->device());
  }
}

void OperandCheck::same_dtype() const {
  if (operands_.empty()) return;
  const Named& first = operands_.front();
  for (const Named& operand : operands_) {
    TORCH_CHECK(operand.tensor->scalar_type() == first.tensor->scalar_type(), op_,
                ": expected all tensor operands of one dtype, but ", first.name, " is ",
                first.tensor->scalar_type(), " and ", operand.name, " is ", operand.tensor->scalar_type());
  }
}

}  // namespace zolvane::utils
