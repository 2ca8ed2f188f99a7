/*
 * Gathers an op's tensor operands under their names to refuse mixed devices or dtypes, and holds
 * the shape rules for addends and biases. An OperandCheck is filled by chained calls, after which
 * its const methods test whatever was added. The order of adding matters: the first operand is the
 * reference that the others are compared with. Only pointers are kept, so the operands must
 * outlive the last test.
 */
#include "common/operand_checks.h"

#include <ATen/ExpandUtils.h>
#include <c10/util/Exception.h>

#include <algorithm>

namespace zolvane::utils {

namespace {

// Refuses operands whose `attribute` differs from the first operand's, naming
// the first two that differ.
template <typename Named, typename Attribute>
void refuseDiffering(const char* op, const std::vector<Named>& operands, const char* expected, const char* is,
                     Attribute attribute) {
  // front() is undefined on an empty vector, which occurs when every operand was optional and
  // absent.
  if (operands.empty()) return;
  const Named& first = operands.front();
  for (const Named& operand : operands) {
    TORCH_CHECK(attribute(*operand.tensor) == attribute(*first.tensor), op, ": expected all tensor operands ",
                expected, ", but ", first.name, " ", is, " ", attribute(*first.tensor), " and ", operand.name, " ", is,
                " ", attribute(*operand.tensor));
  }
}

}  // namespace

c10::SymInt matrix_rows(const at::Tensor& t) {
  c10::SymInt rows = 1;
  // Sizes (2, 3, 5) give 6 rows; a tensor of one or no dimension skips the loop and gives 1.
  for (int64_t d = 0; d + 1 < t.dim(); ++d) rows = rows * t.sym_size(d);
  return rows;
}

bool broadcasts_with(c10::SymIntArrayRef a, c10::SymIntArrayRef b) {
  const size_t common = std::min(a.size(), b.size());
  // Counts from the last size, starting at 1 because a.size() - 0 would be past the end. Extra
  // leading sizes are not compared: (4, 1, 3) and (2, 3) broadcast, (4, 3) and (2, 3) do not.
  for (size_t i = 1; i <= common; ++i) {
    const c10::SymInt& x = a[a.size() - i];
    const c10::SymInt& y = b[b.size() - i];
    if (x != y && x != 1 && y != 1) return false;
  }
  return true;
}

void check_broadcasts_to(const char* op, const char* name, const at::Tensor& tensor, c10::SymIntArrayRef shape) {
  TORCH_CHECK(at::is_expandable_to(tensor.sym_sizes(), shape), op, ": expected ", name,
              " to broadcast to the product of shape ", shape, ", got ", name, " of shape ", tensor.sym_sizes());
}

void check_linear_bias(const char* op, const at::Tensor& bias, const at::Tensor& input,
                       const c10::SymInt& out_features) {
  // Dropping the last size requires an input of at least one dimension.
  std::vector<c10::SymInt> result(input.sym_sizes().begin(), input.sym_sizes().end() - 1);
  result.push_back(out_features);
  check_broadcasts_to(op, "bias", bias, result);
  // With an input (2, 3, 5) and 8 output features, a bias (3, 8) fits the result (2, 3, 8) but not
  // the flattened (6, 8), so it is refused; (8) fits both.
  check_broadcasts_to(op, "bias", bias, {matrix_rows(input), out_features});
}

OperandCheck& OperandCheck::required(const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(tensor.defined(), op_, ": ", name, " must be a tensor, got None");
  operands_.push_back({&tensor, name});
  return *this;
}

OperandCheck& OperandCheck::optional(const std::optional<at::Tensor>& tensor, const char* name) {
  // The pointer leads into the caller's optional. A plain Tensor argument converts to a temporary
  // optional that dies with the full expression, so the tests must then run in the same chain.
  if (tensor.has_value() && tensor->defined()) operands_.push_back({&*tensor, name});
  return *this;
}

OperandCheck& OperandCheck::host_or_same_device(const std::optional<at::Tensor>& tensor, const char* name) {
  // With nothing added yet this is false, and a CPU tensor is taken as a host value, so add the
  // main operands first.
  const bool others_on_cpu = !operands_.empty() && operands_.front().tensor->device().is_cpu();
  if (tensor.has_value() && tensor->defined() && tensor->device().is_cpu() && !others_on_cpu) {
    TORCH_CHECK(tensor->sym_numel() == 1, op_, ": a CPU ", name, " must hold a single value, got ", tensor->numel());
    // Returning without adding the operand also exempts it from same_dtype and supported_dtypes.
    return *this;
  }
  return optional(tensor, name);
}

void OperandCheck::same_device() const {
  refuseDiffering(op_, operands_, "on one device", "is on", [](const at::Tensor& t) { return t.device(); });
}

void OperandCheck::same_dtype() const {
  refuseDiffering(op_, operands_, "of one dtype", "is", [](const at::Tensor& t) { return t.scalar_type(); });
}

// Each operand is tested by itself, so two different supported dtypes pass together; same_dtype is
// what compares them.
void OperandCheck::supported_dtypes(c10::ArrayRef<c10::ScalarType> supported) const {
  for (const Named& operand : operands_) {
    const c10::ScalarType type = operand.tensor->scalar_type();
    TORCH_CHECK_NOT_IMPLEMENTED(std::find(supported.begin(), supported.end(), type) != supported.end(), op_,
                                ": expected operands of dtype ", supported, ", got ", operand.name, " of dtype ",
                                type);
  }
}

}  // namespace zolvane::utils
