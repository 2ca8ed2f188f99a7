#include "common/general_epilogue.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ScalarOps.h>

#include <functional>
#include <unordered_map>

#include "common/dtype_rules.h"
#include "common/operand_checks.h"

namespace zolvane::utils {

c10::ScalarType scalarTypeFromCode(const c10::Scalar& code) {
  TORCH_CHECK(code.isIntegral(/*includeBool=*/false), "to_dtype expects an integer dtype code, got ", code);
  const int64_t value = code.toLong();
  TORCH_CHECK(value >= 0 && value < static_cast<int64_t>(c10::ScalarType::NumOptions) &&
                  value != static_cast<int64_t>(c10::ScalarType::Undefined),
              "to_dtype got an unknown dtype code ", value);
  const auto type = static_cast<c10::ScalarType>(value);
  TORCH_CHECK_NOT_IMPLEMENTED(is_conversion_target(type), "to_dtype got dtype code ", value, " (", type,
                              "), which no cast produces");
  return type;
}

namespace {

template <typename T>
const std::optional<T>& slotOf(const std::vector<std::optional<T>>& slots, size_t i) {
  static const std::optional<T> empty;
  return i < slots.size() ? slots[i] : empty;
}

using UnaryStep = std::function<void(at::Tensor&)>;

const std::unordered_map<std::string, UnaryStep>& unarySteps() {
  static const std::unordered_map<std::string, UnaryStep> steps = {
      {"relu", [](at::Tensor& out) { out.relu_(); }},
      {"sigmoid", [](at::Tensor& out) { out.sigmoid_(); }},
      {"silu", [](at::Tensor& out) { at::silu_(out); }},
      {"tanh", [](at::Tensor& out) { out.tanh_(); }},
      {"gelu", [](at::Tensor& out) { at::gelu_(out, "tanh"); }},
      {"neg", [](at::Tensor& out) { out.neg_(); }},
      {"abs", [](at::Tensor& out) { out.abs_(); }},
      {"log", [](at::Tensor& out) { out.log_(); }},
  };
  return steps;
}

// One binary step: how it treats a tensor operand of out's dtype, a tensor of
// another dtype (always a new, promoted result) and a scalar.
struct BinaryStep {
  std::function<at::Tensor(at::Tensor&, const at::Tensor&)> same_dtype;
  std::function<at::Tensor(const at::Tensor&, const at::Tensor&)> promoted;
  std::function<at::Tensor(at::Tensor&, const c10::Scalar&)> scalar;  // empty: tensor operand required
  bool same_dtype_writes_out = true;  // the same-dtype form lands in out's storage
  Elementwise kind = Elementwise::Arithmetic;  // the dtypes it refuses
  bool scalar_writes_out = true;  // the scalar form lands in out's storage
};

// A plain number in type promotion, as a Python scalar would be.
at::Tensor wrapped(const c10::Scalar& s) { return at::native::wrapped_scalar_tensor(s); }

const std::unordered_map<std::string, BinaryStep>& binarySteps() {
  using T = at::Tensor;
  using S = c10::Scalar;
  static const std::unordered_map<std::string, BinaryStep> steps = {
      {"add", {[](T& o, const T& t) { return o.add_(t); }, [](const T& o, const T& t) { return o.add(t); },
               [](T& o, const S& s) { return o.add_(s); }}},
      {"sub", {[](T& o, const T& t) { return o.sub_(t); }, [](const T& o, const T& t) { return o.sub(t); },
               [](T& o, const S& s) { return o.sub_(s); }, true, Elementwise::Subtraction}},
      {"rsub", {[](T& o, const T& t) { return at::sub_out(o, t, o); }, [](const T& o, const T& t) { return t.sub(o); },
                [](T& o, const S& s) { return at::sub_out(o, wrapped(s), o); }, true, Elementwise::Subtraction}},
      {"mul", {[](T& o, const T& t) { return o.mul_(t); }, [](const T& o, const T& t) { return o.mul(t); },
               [](T& o, const S& s) { return o.mul_(s); }}},
      {"div", {[](T& o, const T& t) { return o.div_(t); }, [](const T& o, const T& t) { return o.div(t); },
               [](T& o, const S& s) { return o.div_(s); }}},
      {"rdiv", {[](T& o, const T& t) { return at::div_out(o, t, o); }, [](const T& o, const T& t) { return t.div(o); },
                [](T& o, const S& s) { return at::div_out(o, wrapped(s), o); }}},
      {"clamp_min", {[](T& o, const T& t) { return o.clamp_min_(t); },
                     [](const T& o, const T& t) { return at::clamp_min(o, t); },
                     [](T& o, const S& s) { return o.clamp_min_(s); }, true, Elementwise::Ordering}},
      {"rclamp_min", {[](T& o, const T& t) { return at::clamp_min_out(o, t, o); },
                      [](const T& o, const T& t) { return at::clamp_min(o, t); },
                      [](T& o, const S& s) { return at::clamp_min(o, s); }, true, Elementwise::Ordering, false}},
      {"clamp_max", {[](T& o, const T& t) { return o.clamp_max_(t); },
                     [](const T& o, const T& t) { return at::clamp_max(o, t); },
                     [](T& o, const S& s) { return o.clamp_max_(s); }, true, Elementwise::Ordering}},
      {"rclamp_max", {[](T& o, const T& t) { return at::clamp_max_out(o, t, o); },
                      [](const T& o, const T& t) { return at::clamp_max(o, t); },
                      [](T& o, const S& s) { return at::clamp_max(o, s); }, true, Elementwise::Ordering, false}},
      {"maximum", {[](T& o, const T& t) { return at::maximum(o, t); },
                   [](const T& o, const T& t) { return at::maximum(o, t); }, nullptr, false, Elementwise::Ordering}},
      {"minimum", {[](T& o, const T& t) { return at::minimum(o, t); },
                   [](const T& o, const T& t) { return at::minimum(o, t); }, nullptr, false, Elementwise::Ordering}},
      {"pow", {[](T& o, const T& t) { return o.pow_(t); }, [](const T& o, const T& t) { return at::pow(o, t); },
               [](T& o, const S& s) { return o.pow_(s); }, true, Elementwise::Power}},
      {"rpow", {[](T& o, const T& t) { return at::pow_out(o, t, o); }, [](const T& o, const T& t) { return at::pow(t, o); },
                [](T& o, const S& s) { return at::pow_out(o, s, o); }, true, Elementwise::Power}},
  };
  return steps;
}

// Whether the step lands its result in out's storage: its in-place and
// output-argument forms (a same-dtype tensor operand, or a scalar but for the
// reversed clamps).
bool writesOut(const BinaryStep& kind, const at::Tensor& out, const std::optional<at::Tensor>& tensor) {
  if (tensor.has_value()) return tensor->scalar_type() == out.scalar_type() && kind.same_dtype_writes_out;
  return kind.scalar_writes_out;
}

// The dtype a binary step computes in: PyTorch's promotion of the two
// operands, and a floating result for a division of integers or bools.
c10::ScalarType stepType(const std::string& name, const at::Tensor& out, const std::optional<at::Tensor>& tensor,
                         const std::optional<c10::Scalar>& scalar) {
  const c10::ScalarType promoted = tensor.has_value()   ? at::result_type(out, *tensor)
                                   : scalar.has_value() ? at::result_type(out, *scalar)
                                                        : out.scalar_type();
  const bool divides = name == "div" || name == "rdiv";
  if (divides && c10::isIntegralType(promoted, /*includeBool=*/true)) {
    return c10::typeMetaToScalarType(c10::get_default_dtype());
  }
  return promoted;
}

// How a refusal names step `i` of `op`.
std::string stepLabel(const char* op, size_t i, const std::string& name) {
  return c10::str(op, ": step ", i, " (", name, ")");
}

// PyTorch's elementwise ops take a zero-dimensional CPU tensor beside a tensor
// of any device, and no other mix.
void checkOperandDevice(const std::string& step, const std::optional<at::Tensor>& tensor, c10::Device device) {
  TORCH_CHECK(!tensor.has_value() || tensor->device() == device || (tensor->dim() == 0 && tensor->is_cpu()), step,
              ": expected its operand on ", device, ", the device of the result, got ", tensor->device());
}

// Refuses, naming `step`, what the CPU's and the GPU's kernels of a binary step
// refuse and PyTorch's meta kernels take: dtypes without kernels, a result that
// the step writes into `out` although it does not cast to out's dtype, an
// operand that would grow such a result, an integer power of a negative
// integer exponent.
void checkBinaryStep(const std::string& step, const std::string& name, const BinaryStep& kind, const at::Tensor& out,
                     const std::optional<at::Tensor>& tensor, const std::optional<c10::Scalar>& scalar) {
  TORCH_CHECK(tensor.has_value() || kind.scalar, step, " needs a tensor operand");
  TORCH_CHECK(tensor.has_value() || scalar.has_value(), step, " needs a tensor or scalar operand");
  const c10::ScalarType operand_type = tensor.has_value() ? tensor->scalar_type() : scalar->type();
  const c10::ScalarType step_type = stepType(name, out, tensor, scalar);
  // Meta's kernels compute in any dtype; the CPU's and the GPU's promote no
  // float8 mix (result_type refuses it) and refuse the step's own dtypes.
  check_elementwise_dtypes(step.c_str(), name, kind.kind, out.scalar_type(), operand_type, step_type);
  if (!writesOut(kind, out, tensor)) {
    TORCH_CHECK(!tensor.has_value() || broadcasts_with(tensor->sym_sizes(), out.sym_sizes()), step,
                ": its operand of shape ", tensor->sym_sizes(), " does not broadcast with the result of shape ",
                out.sym_sizes());
    return;
  }
  TORCH_CHECK(at::canCast(step_type, out.scalar_type()), step, ": its result of dtype ", step_type,
              " does not cast to the result of dtype ", out.scalar_type(), ", which the step writes in place");
  // Checked here for every device: the output-argument and in-place forms of
  // several steps refuse a growing broadcast on the CPU only.
  TORCH_CHECK(!tensor.has_value() || at::is_expandable_to(tensor->sym_sizes(), out.sym_sizes()), step,
              ": its operand of shape ", tensor->sym_sizes(), " does not broadcast to the result of shape ",
              out.sym_sizes(), ", which the step writes in place");
  TORCH_CHECK(!(name == "pow" && scalar.has_value() && !tensor.has_value() && c10::isIntegralType(step_type, true) &&
                scalar->isIntegral(/*includeBool=*/false) && scalar->toLong() < 0),
              step, ": integers to negative integer powers are not allowed, got the exponent ", *scalar);
}

}  // namespace

at::Tensor general_epilogue(const at::Tensor& input,
                            const std::vector<std::string>& epilogue_ops,
                            const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                            const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args, const char* op) {
  at::Tensor out = input;
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    const std::string& name = epilogue_ops[i];
    const auto& tensor = slotOf(epilogue_tensor_args, i);
    const auto& scalar = slotOf(epilogue_scalar_args, i);
    const std::string step = stepLabel(op, i, name);
    checkOperandDevice(step, tensor, out.device());

    if (auto unary = unarySteps().find(name); unary != unarySteps().end()) {
      check_activation_dtype(step.c_str(), name, out.scalar_type());
      unary->second(out);
      continue;
    }
    if (name == "to_dtype") {
      TORCH_CHECK(scalar.has_value(), step, ": needs the dtype code in its scalar slot");
      out = out.to(scalarTypeFromCode(*scalar), /*non_blocking=*/false, /*copy=*/false);
      continue;
    }
    auto binary = binarySteps().find(name);
    TORCH_CHECK(binary != binarySteps().end(), op, ": step ", i, ": Unsupported operation: ", name);
    const BinaryStep& kind = binary->second;
    checkBinaryStep(step, name, kind, out, tensor, scalar);
    if (tensor.has_value() && tensor->scalar_type() == out.scalar_type()) {
      out = kind.same_dtype(out, *tensor);
    } else if (tensor.has_value()) {
      out = kind.promoted(out, *tensor);
    } else {
      out = kind.scalar(out, *scalar);
    }
  }
  return out;
}

namespace {

// A tensor of `t`'s sizes, strides and dtype that owns no memory.
at::Tensor metaLike(const at::Tensor& t) {
  return at::empty_strided_symint(t.sym_sizes(), t.sym_strides(), t.options().device(at::kMeta));
}

}  // namespace

void check_epilogue(const char* op, c10::SymIntArrayRef sizes, c10::ScalarType dtype, c10::Device device,
                    const std::vector<std::string>& epilogue_ops,
                    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                    const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  // The devices first, on the operands themselves: their meta stand-ins below
  // would all agree.
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    checkOperandDevice(stepLabel(op, i, epilogue_ops[i]), slotOf(epilogue_tensor_args, i), device);
  }
  std::vector<std::optional<at::Tensor>> operands;
  operands.reserve(epilogue_tensor_args.size());
  for (const auto& tensor : epilogue_tensor_args) {
    // A zero-dimensional CPU operand keeps its device: PyTorch treats it as
    // a scalar beside a tensor of any device.
    const bool host_scalar = tensor.has_value() && tensor->dim() == 0 && tensor->is_cpu();
    operands.push_back(tensor.has_value() && !host_scalar ? std::optional(metaLike(*tensor)) : tensor);
  }
  const at::Tensor start = at::empty_symint(sizes, at::TensorOptions().dtype(dtype).device(at::kMeta));
  general_epilogue(start, epilogue_ops, operands, epilogue_scalar_args, op);
}

}  // namespace zolvane::utils
