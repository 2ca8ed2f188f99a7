#include "common/general_epilogue.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ScalarOps.h>

#include <functional>
#include <unordered_map>

#include "common/dtype_rules.h"

namespace zolvane::utils {

c10::ScalarType scalarTypeFromCode(const c10::Scalar& code) {
  TORCH_CHECK(code.isIntegral(/*includeBool=*/false), "to_dtype expects an integer dtype code, got ", code);
  const int64_t value = code.toLong();
  TORCH_CHECK(value >= 0 && value < static_cast<int64_t>(c10::ScalarType::NumOptions) &&
                  value != static_cast<int64_t>(c10::ScalarType::Undefined),
              "to_dtype got an unknown dtype code ", value);
  const auto type = static_cast<c10::ScalarType>(value);
  TORCH_CHECK(is_conversion_target(type), "to_dtype got dtype code ", value, " (", type, "), which no cast produces");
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
                      [](T& o, const S& s) { return at::clamp_min(o, s); }, true, Elementwise::Ordering}},
      {"clamp_max", {[](T& o, const T& t) { return o.clamp_max_(t); },
                     [](const T& o, const T& t) { return at::clamp_max(o, t); },
                     [](T& o, const S& s) { return o.clamp_max_(s); }, true, Elementwise::Ordering}},
      {"rclamp_max", {[](T& o, const T& t) { return at::clamp_max_out(o, t, o); },
                      [](const T& o, const T& t) { return at::clamp_max(o, t); },
                      [](T& o, const S& s) { return at::clamp_max(o, s); }, true, Elementwise::Ordering}},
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

}  // namespace

at::Tensor general_epilogue(const at::Tensor& input,
                            const std::vector<std::string>& epilogue_ops,
                            const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                            const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  at::Tensor out = input;
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    const std::string& name = epilogue_ops[i];
    const auto& tensor = slotOf(epilogue_tensor_args, i);
    const auto& scalar = slotOf(epilogue_scalar_args, i);

    if (auto unary = unarySteps().find(name); unary != unarySteps().end()) {
      check_activation_dtype("epilogue", name, out.scalar_type());
      unary->second(out);
      continue;
    }
    if (name == "to_dtype") {
      TORCH_CHECK(scalar.has_value(), "Operation to_dtype needs the dtype code in its scalar slot");
      out = out.to(scalarTypeFromCode(*scalar), /*non_blocking=*/false, /*copy=*/false);
      continue;
    }
    auto binary = binarySteps().find(name);
    TORCH_CHECK(binary != binarySteps().end(), "Unsupported operation: ", name);
    const BinaryStep& step = binary->second;
    // Meta's kernels compute in any dtype; the CPU's and the GPU's promote no
    // float8 mix (result_type refuses it) and refuse the step's own dtypes.
    const c10::ScalarType operand_type = tensor.has_value() ? tensor->scalar_type()
                                         : scalar.has_value() ? scalar->type()
                                                              : out.scalar_type();
    const c10::ScalarType step_type = tensor.has_value() ? at::result_type(out, *tensor)
                                      : scalar.has_value() ? at::result_type(out, *scalar)
                                                           : out.scalar_type();
    check_elementwise_dtypes("epilogue", name, step.kind, out.scalar_type(), operand_type, step_type);
    if (tensor.has_value() && tensor->scalar_type() == out.scalar_type()) {
      // Checked here for every device: the output-argument and in-place forms
      // of several steps refuse a growing broadcast on the CPU only.
      TORCH_CHECK(!step.same_dtype_writes_out || at::is_expandable_to(tensor->sym_sizes(), out.sym_sizes()),
                  "Operation ", name, ": its operand of shape ", tensor->sym_sizes(),
                  " does not broadcast to the result of shape ", out.sym_sizes(), ", which the step writes in place");
      out = step.same_dtype(out, *tensor);
    } else if (tensor.has_value()) {
      out = step.promoted(out, *tensor);
    } else {
      TORCH_CHECK(step.scalar, "Operation ", name, " needs a tensor operand");
      TORCH_CHECK(scalar.has_value(), "Operation ", name, " needs a tensor or scalar operand");
      out = step.scalar(out, *scalar);
    }
  }
  return out;
}

}  // namespace zolvane::utils
