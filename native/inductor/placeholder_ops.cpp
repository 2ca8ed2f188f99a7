#include "inductor/placeholder_ops.h"

#include <ATen/ExpandUtils.h>
#include <torch/library.h>

#include "common/attention_operands.h"
#include "common/dtype_rules.h"
#include "common/general_epilogue.h"
#include "common/operand_checks.h"
#include "common/result_layout.h"
#include "common/scaled_linear_operands.h"
#include "common/states.h"
#include "common/torch_compat.h"
#include "inductor/route_guard.h"

namespace zolvane::inductor {

namespace {

constexpr const char* kFastAccumEnv = "ZOLVANE_GEMM_USE_FAST_ACCUM";

bool fastAccumFromEnv() { return utils::getEnvVar<bool>(kFastAccumEnv, false).value_or(false); }

bool isFloat8(c10::ScalarType t) {
  return t == at::kFloat8_e5m2 || t == at::kFloat8_e4m3fn || t == at::kFloat8_e5m2fnuz || t == at::kFloat8_e4m3fnuz;
}

// uint8 is deliberately not an 8-bit operand here: only int8 and float8 take
// the low-precision routes.
bool is8Bit(c10::ScalarType t) { return t == at::kChar || isFloat8(t); }

// Sizes of `input` with the last one replaced by the weight's output features.
std::vector<c10::SymInt> linearOutputSizes(const at::Tensor& input, const at::Tensor& weight) {
  TORCH_CHECK(input.dim() >= 1 && weight.dim() >= 1, "linear operands need at least one dimension, got input of ",
              input.dim(), " and weight of ", weight.dim());
  std::vector<c10::SymInt> sizes(input.sym_sizes().begin(), input.sym_sizes().end());
  sizes.back() = weight.sym_size(0);
  return sizes;
}

// The row count is spelled out: -1 cannot stand for it when the last size is 0.
at::Tensor rowsOf(const at::Tensor& input) {
  return input.reshape_symint({utils::matrix_rows(input), input.sym_size(-1)});
}

// PyTorch's meta addmm and linear take any bias; its CPU and GPU kernels refuse
// one that does not broadcast to the product.
void checkBiasBroadcasts(const char* op, const std::optional<at::Tensor>& bias, c10::SymIntArrayRef product) {
  TORCH_CHECK(!bias.has_value() || at::is_expandable_to(bias->sym_sizes(), product), op, ": a bias of shape ",
              bias->sym_sizes(), " does not broadcast to the product of shape ", product);
}

at::Tensor productGeglu(const at::Tensor& input, const at::Tensor& mat, const std::optional<at::Tensor>& bias) {
  if (!bias.has_value()) return at::mm(input, mat);
  if (input.dim() == 2 && mat.dim() == 2) {
    checkBiasBroadcasts("geglu_split", bias, {input.sym_size(0), mat.sym_size(1)});
  }
  return at::addmm(*bias, input, mat, /*beta=*/1, /*alpha=*/1);
}

// The two pieces of chunk(2, -1): the first holds the rounded-up half.  Built as
// strided views from symbolic sizes, strides and offset: chunk's own slicing
// reads the concrete storage offset, which a traced operand (e.g. a view that
// Inductor's lowering hands over) does not have.
std::pair<at::Tensor, at::Tensor> lastDimHalves(const at::Tensor& t) {
  const c10::SymInt& size = t.sym_size(-1);
  const c10::SymInt first = (size + 1) / 2;
  const auto piece = [&](const c10::SymInt& start, const c10::SymInt& length) {
    std::vector<c10::SymInt> sizes(t.sym_sizes().begin(), t.sym_sizes().end());
    sizes.back() = length;
    return t.as_strided_symint(sizes, t.sym_strides(), t.sym_storage_offset() + start * t.sym_stride(-1));
  };
  return {piece(0, first), piece(first, size - first)};
}

at::Tensor dequantize(const at::Tensor& quantized, const at::Tensor& scale, const at::Tensor& like) {
  // Multiply in the scale's dtype so the 8-bit values never meet the scale in
  // half precision; only the dequantized result takes the attention dtype.
  return quantized.to(scale, /*non_blocking=*/false, /*copy=*/false)
      .mul(scale)
      .to(like, /*non_blocking=*/false, /*copy=*/false);
}

// Scales on another device than the input's are single CPU values: move them
// to the input's device as float32.
std::optional<at::Tensor> scaleOnDevice(const std::optional<at::Tensor>& scale, const at::Tensor& input) {
  if (!scale.has_value() || scale->device() == input.device()) return scale;
  return at::full({1}, scale->item(), input.options().dtype(at::kFloat));
}

// The dtype in which an 8-bit product is delivered.
c10::ScalarType linearComputeType(const at::Tensor& input, const at::Tensor& weight,
                                  const std::vector<std::string>& epilogue_ops,
                                  const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                                  const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  const bool input_8bit = is8Bit(input.scalar_type());
  const bool weight_8bit = is8Bit(weight.scalar_type());
  if (input_8bit && !weight_8bit) return weight.scalar_type();
  if (!input_8bit && weight_8bit) return input.scalar_type();
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    if (epilogue_ops[i] == "to_dtype") {
      TORCH_CHECK(i < epilogue_scalar_args.size() && epilogue_scalar_args[i].has_value(),
                  "Operation to_dtype needs the dtype code in its scalar slot");
      return utils::scalarTypeFromCode(*epilogue_scalar_args[i]);
    }
    if (i < epilogue_tensor_args.size() && epilogue_tensor_args[i].has_value()) {
      return epilogue_tensor_args[i]->scalar_type();
    }
  }
  return at::kFloat;
}

}  // namespace

at::Tensor geglu_split(const at::Tensor& input, const at::Tensor& mat1, const at::Tensor& mat2,
                       const std::optional<at::Tensor>& bias1, const std::optional<at::Tensor>& bias2) {
  utils::OperandCheck check("geglu_split");
  check.required(input, "input")
      .required(mat1, "mat1")
      .required(mat2, "mat2")
      .optional(bias1, "bias1")
      .optional(bias2, "bias2")
      .same_device();
  check.same_dtype();
  at::Tensor mm_out_1 = productGeglu(input, mat1, bias1);
  at::Tensor mm_out_2 = productGeglu(input, mat2, bias2);
  // Checked for every device: meta's in-place product would grow the value.
  TORCH_CHECK(at::is_expandable_to(mm_out_2.sym_sizes(), mm_out_1.sym_sizes()),
              "geglu_split: the gate of shape ", mm_out_2.sym_sizes(), " does not broadcast to the value of shape ",
              mm_out_1.sym_sizes(), ", which it multiplies in place");
  at::gelu_(mm_out_2, "tanh");
  return mm_out_1.mul_(mm_out_2);
}

at::Tensor geglu(const at::Tensor& input, const at::Tensor& mat1, const std::optional<at::Tensor>& bias) {
  utils::OperandCheck("geglu").required(input, "input").required(mat1, "mat1").optional(bias, "bias").same_device();
  // chunk(2) of a last size below 2 gives fewer than two pieces.  Sizes are read
  // as symbols: a plain size would specialise every dimension of a traced call.
  TORCH_CHECK(mat1.dim() >= 1 && mat1.sym_size(-1) >= 2, "geglu: mat1 needs a last dimension of at least 2, got ",
              mat1.sym_sizes());
  const auto halves = lastDimHalves(mat1);
  std::optional<at::Tensor> bias1, bias2;
  if (bias.has_value()) {
    TORCH_CHECK(bias->dim() >= 1 && bias->sym_size(-1) >= 2, "geglu: bias needs a last dimension of at least 2, got ",
                bias->sym_sizes());
    std::tie(bias1, bias2) = lastDimHalves(*bias);
  }
  return geglu_split(input, halves.first, halves.second, bias1, bias2);
}

at::Tensor quantized_flashmix(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                              const at::Tensor& query_scale, const at::Tensor& key_scale,
                              const std::optional<at::Tensor>& attn_mask, double dropout_p, bool is_causal,
                              std::optional<double> scale) {
  utils::OperandCheck("quantized_flashmix")
      .required(query, "query")
      .required(key, "key")
      .required(value, "value")
      .required(query_scale, "query_scale")
      .required(key_scale, "key_scale")
      .optional(attn_mask, "attn_mask")
      .same_device();
  utils::check_attention_operands("quantized_flashmix", query, key, value, attn_mask, is_causal);
  // Checked for every device, as meta's arithmetic takes any dtype: PyTorch
  // multiplies by no broadcast float8 or float4 value, and attends in the
  // floating dtypes only.
  for (const auto& [scale, name] : {std::pair{&query_scale, "query_scale"}, std::pair{&key_scale, "key_scale"}}) {
    const c10::ScalarType type = scale->scalar_type();
    TORCH_CHECK(!c10::isFloat8Type(type) && type != at::ScalarType::Float4_e2m1fn_x2,
                "quantized_flashmix: expected a ", name, " of a dtype that arithmetic takes, such as Float, got ",
                type);
  }
  const c10::ScalarType attention_type = value.scalar_type();
  TORCH_CHECK(attention_type == at::kFloat || attention_type == at::kDouble || attention_type == at::kHalf ||
                  attention_type == at::kBFloat16,
              "quantized_flashmix: expected a value of dtype Float, Double, Half or BFloat16, got ", attention_type);
  const at::Tensor key_ = dequantize(key, key_scale, value);
  const at::Tensor query_ = dequantize(query, query_scale, value);
  // The attention's own output layout depends on the device and backend: the
  // result takes the query's layout on every path, meta included.
  return utils::in_layout_of(
      at::scaled_dot_product_attention(query_, key_, value, attn_mask, dropout_p, is_causal, scale), query);
}

at::Tensor mixgemm(const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                   std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                   const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                   bool use_fast_accum) {
  // Single-value CPU scales go with any device: they are read on the host and
  // moved to the input's device.
  utils::OperandCheck("mixgemm")
      .required(input, "input")
      .required(weight, "weight")
      .optional(bias, "bias")
      .host_or_same_device(scale_a, "scale_a")
      .host_or_same_device(scale_b, "scale_b")
      .host_or_same_device(scale_result, "scale_result")
      .same_device();
  utils::check_scaled_linear_operands("mixgemm", input, weight, bias, out_dtype, scale_a, scale_b, scale_result,
                                      utils::ScaleForms::TensorOrRowWise);
  const at::Tensor input_ = input.contiguous();
  const at::Tensor weight_ = weight.contiguous();
  const auto out_sizes = linearOutputSizes(input_, weight_);
  if (input_.is_meta()) {
    return at::empty_symint(out_sizes, input_.options().dtype(out_dtype.value_or(input.scalar_type())));
  }
  const bool fast_accum = use_fast_accum || fastAccumFromEnv();
  const at::Tensor out =
      compat::scaled_mm(rowsOf(input_), weight_.t(), bias, out_dtype, scaleOnDevice(scale_a, input_),
                        scaleOnDevice(scale_b, input_), scaleOnDevice(scale_result, input_), fast_accum);
  return out.reshape_symint(out_sizes);
}

at::Tensor mixgemm_add_activation(const at::Tensor& input, const at::Tensor& weight,
                                  const std::optional<at::Tensor>& bias, const std::optional<at::Tensor>& other,
                                  const std::optional<std::string>& activation,
                                  std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                                  const std::optional<at::Tensor>& scale_b,
                                  const std::optional<at::Tensor>& scale_result, bool use_fast_accum) {
  utils::OperandCheck("mixgemm_add_activation").required(input, "input").optional(other, "other").same_device();
  at::Tensor out = mixgemm(input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum);
  // What the addition and the activation compute in, checked for every device:
  // meta's kernels take float8 mixes and any activation dtype.
  const c10::ScalarType result_type =
      other.has_value() ? utils::sum_dtype("mixgemm_add_activation", out.scalar_type(), *other, "other")
                        : out.scalar_type();
  if (activation.has_value()) utils::check_activation_dtype("mixgemm_add_activation", *activation, result_type);
  if (other.has_value()) {
    if (out.scalar_type() == other->scalar_type() && out.sym_sizes().equals(other->sym_sizes())) {
      out.add_(*other);
    } else {
      out = out.add(*other);
    }
  }
  if (activation.has_value()) {
    if (*activation == "relu") {
      out.relu_();
    } else if (*activation == "gelu") {
      at::gelu_(out, "tanh");
    } else {
      TORCH_CHECK(false, "Unsupported activation: ", *activation);
    }
  }
  return out;
}

at::Tensor linear_epilogue(const at::Tensor& input, const std::optional<at::Tensor>& weight,
                           const std::optional<at::Tensor>& bias, const std::vector<std::string>& epilogue_ops,
                           const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                           const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  utils::OperandCheck("linear_epilogue")
      .required(input, "input")
      .optional(weight, "weight")
      .optional(bias, "bias")
      .same_device();
  const auto finish = [&](const at::Tensor& out) {
    return utils::general_epilogue(out, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
  };
  // The schema promises a fresh result and no mutation: the steps run in place,
  // so they must not start from the caller's input.
  if (!weight.has_value()) return finish(input.clone());
  // No product is computed in Bool; meta would return one.
  const auto refuse_bool_product = [](c10::ScalarType type) {
    TORCH_CHECK(type != at::kBool, "linear_epilogue: cannot compute a product in Bool");
  };
  if (!is8Bit(input.scalar_type()) && !is8Bit(weight->scalar_type())) {
    utils::OperandCheck("linear_epilogue")
        .required(input, "input")
        .required(*weight, "weight")
        .optional(bias, "bias")
        .same_dtype();
    refuse_bool_product(input.scalar_type());
    if (input.dim() >= 1 && weight->dim() == 2) {
      checkBiasBroadcasts("linear_epilogue", bias, linearOutputSizes(input, *weight));
    }
    return finish(at::linear(input, *weight, bias));
  }
  TORCH_CHECK(!bias.has_value(), "bias is not supported for int8 and float8 types");

  const c10::ScalarType compute_type =
      linearComputeType(input, *weight, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
  const bool both_float8 = isFloat8(input.scalar_type()) && isFloat8(weight->scalar_type());
  const bool both_int8 = input.scalar_type() == at::kChar && weight->scalar_type() == at::kChar;
  // The int8 route casts its integer product instead.
  if (!both_int8) refuse_bool_product(compute_type);
  const auto fallback = [&] {
    at::Tensor a = both_float8 ? input.contiguous() : input;
    at::Tensor w = both_float8 ? weight->contiguous() : *weight;
    return at::linear(a.to(compute_type, /*non_blocking=*/false, /*copy=*/false),
                      w.to(compute_type, /*non_blocking=*/false, /*copy=*/false));
  };

  if (input.is_meta()) return finish(fallback());
  const bool no_e5m2 = input.scalar_type() != at::kFloat8_e5m2 && weight->scalar_type() != at::kFloat8_e5m2;
  if (both_float8 && no_e5m2 && input.is_cuda()) {
    const at::Tensor input_ = input.contiguous();
    const at::Tensor weight_ = weight->contiguous();
    const at::Tensor input_reshaped = rowsOf(input_);
    // No scales: the raw product of the stored values; scales come as "mul" steps.
    return finish(runRouteOr(
        [&] {
          const at::Tensor scaled_mm_out = compat::scaled_mm(input_reshaped, weight_.t(), std::nullopt, compute_type,
                                                             std::nullopt, std::nullopt, std::nullopt,
                                                             fastAccumFromEnv());
          return scaled_mm_out.reshape_symint(linearOutputSizes(input_, weight_));
        },
        fallback));
  }
  if (both_int8) {
    return finish(runRouteOr(
        [&] {
          const at::Tensor int_mm_out = at::_int_mm(rowsOf(input), weight->t());
          return int_mm_out.reshape_symint(linearOutputSizes(input, *weight)).to(compute_type);
        },
        fallback));
  }
  return finish(fallback());
}

at::Tensor linear_out_dtype(const at::Tensor& input, const std::optional<at::Tensor>& weight,
                            const std::optional<at::Tensor>& bias, std::optional<c10::ScalarType> out_dtype) {
  std::vector<std::string> epilogue_ops;
  std::vector<std::optional<at::Tensor>> epilogue_tensor_args;
  std::vector<std::optional<c10::Scalar>> epilogue_scalar_args;
  if (out_dtype.has_value()) {
    epilogue_ops.emplace_back("to_dtype");
    epilogue_tensor_args.emplace_back(std::nullopt);
    epilogue_scalar_args.emplace_back(c10::Scalar(static_cast<int64_t>(*out_dtype)));
  }
  return linear_epilogue(input, weight, bias, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
}

}  // namespace zolvane::inductor

// Every op keeps the strides its reference implementation produces.
TORCH_LIBRARY_FRAGMENT(zolvane_inductor, m) {
  const std::vector<at::Tag> tags = {zolvane::compat::kFixedStrideOrderTag};
  m.def(
      "mixgemm(Tensor input, Tensor weight, Tensor? bias=None, ScalarType? out_dtype=None, Tensor? scale_a=None, "
      "Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
      tags);
  m.def(
      "mixgemm_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, "
      "str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, "
      "Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
      tags);
  m.def(
      "linear_epilogue(Tensor input, Tensor? weight, Tensor? bias, str[] epilogue_ops, "
      "Tensor?[] epilogue_tensor_args, Scalar?[] epilogue_scalar_args) -> Tensor",
      tags);
  m.def("linear_out_dtype(Tensor input, Tensor? weight, Tensor? bias=None, ScalarType? out_dtype=None) -> Tensor",
        tags);
  m.def("geglu(Tensor input, Tensor mat1, Tensor? bias=None) -> Tensor", tags);
  m.def("geglu_split(Tensor input, Tensor mat1, Tensor mat2, Tensor? bias1=None, Tensor? bias2=None) -> Tensor", tags);
  m.def(
      "quantized_flashmix(Tensor query, Tensor key, Tensor value, Tensor query_scale, Tensor key_scale, "
      "Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
      tags);
}

namespace {

// One implementation serves real and meta tensors: on meta the ATen calls
// compute shapes and dtypes only.
void registerPlaceholderImpls(torch::Library& m) {
  namespace ops = zolvane::inductor;
  m.impl("mixgemm", TORCH_FN(ops::mixgemm));
  m.impl("mixgemm_add_activation", TORCH_FN(ops::mixgemm_add_activation));
  m.impl("linear_epilogue", TORCH_FN(ops::linear_epilogue));
  m.impl("linear_out_dtype", TORCH_FN(ops::linear_out_dtype));
  m.impl("geglu", TORCH_FN(ops::geglu));
  m.impl("geglu_split", TORCH_FN(ops::geglu_split));
  m.impl("quantized_flashmix", TORCH_FN(ops::quantized_flashmix));
}

}  // namespace

TORCH_LIBRARY_IMPL(zolvane_inductor, CompositeExplicitAutograd, m) { registerPlaceholderImpls(m); }

TORCH_LIBRARY_IMPL(zolvane_inductor, Meta, m) { registerPlaceholderImpls(m); }
