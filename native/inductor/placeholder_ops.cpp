#include "inductor/placeholder_ops.h"

#include <ATen/ExpandUtils.h>
#include <torch/library.h>

#include <array>
#include <tuple>
#include <utility>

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

bool given(const std::optional<at::Tensor>& t) { return t.has_value() && t->defined(); }

// Sizes of `input` with the last one replaced by the weight's output features.
std::vector<c10::SymInt> linearOutputSizes(const at::Tensor& input, const at::Tensor& weight) {
  std::vector<c10::SymInt> sizes(input.sym_sizes().begin(), input.sym_sizes().end());
  sizes.back() = weight.sym_size(0);
  return sizes;
}

// The sizes of linear(input, weight): the input's leading sizes, then the out
// features of a 2-D weight (none for a 1-D one).
std::vector<c10::SymInt> linearResultSizes(const at::Tensor& input, const at::Tensor& weight) {
  std::vector<c10::SymInt> sizes(input.sym_sizes().begin(), input.sym_sizes().end() - 1);
  if (weight.dim() == 2) sizes.push_back(weight.sym_size(0));
  return sizes;
}

// The row count is spelled out: -1 cannot stand for it when the last size is 0.
at::Tensor rowsOf(const at::Tensor& input) {
  return input.reshape_symint({utils::matrix_rows(input), input.sym_size(-1)});
}

// ---- operand checks: one per op, run first on every device ------------------

// What the GEGLU products and their tanh GELU compute in on every device:
// PyTorch's GELU takes real floating values only, and its meta kernels any.
constexpr std::array<c10::ScalarType, 4> kGegluDtypes{at::kHalf, at::kBFloat16, at::kFloat, at::kDouble};

// The names a GEGLU check gives the weights and biases of the two products.
struct GegluNames {
  const char* mat1;
  const char* mat2;
  const char* bias1;
  const char* bias2;
};

// input (M, K) @ mat1 (K, N1) + bias1 as the value, input @ mat2 (K, N2) + bias2
// as the gate: one supported dtype on one device, matrices whose inner sizes
// agree, biases that broadcast to their products (addmm expands them) and a
// gate that broadcasts to the value it multiplies in place.
void checkGegluSplit(const char* op, const at::Tensor& input, const at::Tensor& mat1, const at::Tensor& mat2,
                     const std::optional<at::Tensor>& bias1, const std::optional<at::Tensor>& bias2,
                     const GegluNames& names) {
  utils::OperandCheck check(op);
  check.required(input, "input")
      .required(mat1, names.mat1)
      .required(mat2, names.mat2)
      .optional(bias1, names.bias1)
      .optional(bias2, names.bias2)
      .same_device();
  check.same_dtype();
  check.supported_dtypes(kGegluDtypes);
  TORCH_CHECK(input.dim() == 2, op, ": expected a 2-D input (M, K), got shape ", input.sym_sizes());
  std::vector<std::vector<c10::SymInt>> products;
  for (const auto& [mat, bias, mat_name, bias_name] :
       {std::tuple{&mat1, &bias1, names.mat1, names.bias1}, std::tuple{&mat2, &bias2, names.mat2, names.bias2}}) {
    TORCH_CHECK(mat->dim() == 2, op, ": expected a 2-D ", mat_name, " (K, N), got shape ", mat->sym_sizes());
    TORCH_SYM_CHECK(input.sym_size(1).sym_eq(mat->sym_size(0)), op, ": input and ", mat_name,
                    " shapes cannot be multiplied (", input.sym_sizes(), " and ", mat->sym_sizes(), ")");
    products.push_back({input.sym_size(0), mat->sym_size(1)});
    if (given(*bias)) utils::check_broadcasts_to(op, bias_name, **bias, products.back());
  }
  TORCH_CHECK(at::is_expandable_to(products[1], products[0]), op, ": the gate of shape ",
              c10::SymIntArrayRef(products[1]), " does not broadcast to the value of shape ",
              c10::SymIntArrayRef(products[0]), ", which it multiplies in place");
}

// The float8 linear of mixgemm, named `op`: operands on one device (a
// single-value CPU scale goes with any device: it is read on the host) and the
// scaled product's own rules.
void checkMixgemm(const char* op, const at::Tensor& input, const at::Tensor& weight,
                  const std::optional<at::Tensor>& bias, const std::optional<at::Tensor>& other,
                  std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                  const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result) {
  utils::OperandCheck(op)
      .required(input, "input")
      .required(weight, "weight")
      .optional(bias, "bias")
      .optional(other, "other")
      .host_or_same_device(scale_a, "scale_a")
      .host_or_same_device(scale_b, "scale_b")
      .host_or_same_device(scale_result, "scale_result")
      .same_device();
  utils::check_scaled_linear_operands(op, input, weight, bias, out_dtype, scale_a, scale_b, scale_result,
                                      utils::ScaleForms::TensorOrRowWise);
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
      TORCH_CHECK(i < epilogue_scalar_args.size() && epilogue_scalar_args[i].has_value(), "linear_epilogue: step ", i,
                  " (to_dtype): needs the dtype code in its scalar slot");
      return utils::scalarTypeFromCode(*epilogue_scalar_args[i]);
    }
    if (i < epilogue_tensor_args.size() && epilogue_tensor_args[i].has_value()) {
      return epilogue_tensor_args[i]->scalar_type();
    }
  }
  return at::kFloat;
}

// The product of linear_epilogue, checked before any conversion, copy or
// product (an expanded input of billions of elements converts for minutes):
// operands on one device, an input of at least one dimension, a 1-D or 2-D
// weight (2-D with a bias) whose in features are the input's last size, a bias
// only for a dense product, in its dtype and broadcast to it, and a product
// dtype PyTorch's matrix products compute in.  Int8 operands with a 2-D weight
// deliver their integer product by a cast, in any dtype a cast produces.
// Returns the dtype of the product.
c10::ScalarType checkLinearEpilogue(const at::Tensor& input, const at::Tensor& weight,
                                    const std::optional<at::Tensor>& bias,
                                    const std::vector<std::string>& epilogue_ops,
                                    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                                    const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  constexpr const char* op = "linear_epilogue";
  TORCH_CHECK(input.dim() >= 1 && (weight.dim() == 2 || (weight.dim() == 1 && !given(bias))), op,
              ": expected an input of at least one dimension and a 2-D weight (out features, in features), or a "
              "1-D one without a bias, got input of shape ",
              input.sym_sizes(), " and weight of shape ", weight.sym_sizes());
  TORCH_SYM_CHECK(input.sym_size(-1).sym_eq(weight.sym_size(-1)), op,
                  ": expected the input's last size to equal the weight's in features, got input of shape ",
                  input.sym_sizes(), " and weight of shape ", weight.sym_sizes());
  c10::ScalarType product_type = input.scalar_type();
  if (!is8Bit(input.scalar_type()) && !is8Bit(weight.scalar_type())) {
    utils::OperandCheck(op).required(input, "input").required(weight, "weight").optional(bias, "bias").same_dtype();
    if (given(bias)) utils::check_linear_bias(op, *bias, input, weight.sym_size(0));
  } else {
    TORCH_CHECK(!given(bias), "bias is not supported for int8 and float8 types");
    product_type = linearComputeType(input, weight, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
    const bool cast_of_int8_product =
        input.scalar_type() == at::kChar && weight.scalar_type() == at::kChar && weight.dim() == 2;
    if (cast_of_int8_product) return product_type;
  }
  TORCH_CHECK_NOT_IMPLEMENTED(utils::has_matrix_product(product_type), op, ": cannot compute a product in ",
                              product_type, " (input of dtype ", input.scalar_type(), ", weight of dtype ",
                              weight.scalar_type(), ")");
  return product_type;
}

// ---- computations, after their checks --------------------------------------

at::Tensor productGeglu(const at::Tensor& input, const at::Tensor& mat, const std::optional<at::Tensor>& bias) {
  if (!given(bias)) return at::mm(input, mat);
  return at::addmm(*bias, input, mat, /*beta=*/1, /*alpha=*/1);
}

at::Tensor gegluOf(const at::Tensor& input, const at::Tensor& mat1, const at::Tensor& mat2,
                   const std::optional<at::Tensor>& bias1, const std::optional<at::Tensor>& bias2) {
  at::Tensor mm_out_1 = productGeglu(input, mat1, bias1);
  at::Tensor mm_out_2 = productGeglu(input, mat2, bias2);
  at::gelu_(mm_out_2, "tanh");
  return mm_out_1.mul_(mm_out_2);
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

at::Tensor mixgemmProduct(const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                          std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                          const std::optional<at::Tensor>& scale_b, const std::optional<at::Tensor>& scale_result,
                          bool use_fast_accum) {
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

// The product of linear_epilogue by the route the operand dtypes select.
at::Tensor linearProduct(const at::Tensor& input, const at::Tensor& weight, const std::optional<at::Tensor>& bias,
                         c10::ScalarType compute_type) {
  if (!is8Bit(input.scalar_type()) && !is8Bit(weight.scalar_type())) return at::linear(input, weight, bias);
  const bool both_float8 = isFloat8(input.scalar_type()) && isFloat8(weight.scalar_type());
  const bool both_int8 = input.scalar_type() == at::kChar && weight.scalar_type() == at::kChar;
  const auto fallback = [&] {
    at::Tensor a = both_float8 ? input.contiguous() : input;
    at::Tensor w = both_float8 ? weight.contiguous() : weight;
    return at::linear(a.to(compute_type, /*non_blocking=*/false, /*copy=*/false),
                      w.to(compute_type, /*non_blocking=*/false, /*copy=*/false));
  };
  if (input.is_meta()) return fallback();
  const bool no_e5m2 = input.scalar_type() != at::kFloat8_e5m2 && weight.scalar_type() != at::kFloat8_e5m2;
  if (both_float8 && no_e5m2 && input.is_cuda()) {
    const at::Tensor input_ = input.contiguous();
    const at::Tensor weight_ = weight.contiguous();
    const at::Tensor input_reshaped = rowsOf(input_);
    // Read outside the route: a switch of no valid value is refused, not taken
    // for a route that does not apply.
    const bool fast_accum = fastAccumFromEnv();
    // No scales: the raw product of the stored values; scales come as "mul" steps.
    return runRouteOr(
        [&] {
          const at::Tensor scaled_mm_out = compat::scaled_mm(input_reshaped, weight_.t(), std::nullopt, compute_type,
                                                             std::nullopt, std::nullopt, std::nullopt, fast_accum);
          return scaled_mm_out.reshape_symint(linearOutputSizes(input_, weight_));
        },
        fallback);
  }
  if (both_int8) {
    return runRouteOr(
        [&] {
          const at::Tensor int_mm_out = at::_int_mm(rowsOf(input), weight.t());
          return int_mm_out.reshape_symint(linearOutputSizes(input, weight)).to(compute_type);
        },
        fallback);
  }
  return fallback();
}

}  // namespace

at::Tensor geglu_split(const at::Tensor& input, const at::Tensor& mat1, const at::Tensor& mat2,
                       const std::optional<at::Tensor>& bias1, const std::optional<at::Tensor>& bias2) {
  checkGegluSplit("geglu_split", input, mat1, mat2, bias1, bias2, {"mat1", "mat2", "bias1", "bias2"});
  return gegluOf(input, mat1, mat2, bias1, bias2);
}

at::Tensor geglu(const at::Tensor& input, const at::Tensor& mat1, const std::optional<at::Tensor>& bias) {
  constexpr const char* op = "geglu";
  utils::OperandCheck(op).required(input, "input").required(mat1, "mat1").optional(bias, "bias").same_device();
  // chunk(2) of a last size below 2 gives fewer than two pieces.  Sizes are read
  // as symbols: a plain size would specialise every dimension of a traced call.
  TORCH_CHECK(mat1.dim() == 2, op, ": expected a 2-D mat1 (K, 2N), got shape ", mat1.sym_sizes());
  TORCH_CHECK(mat1.sym_size(-1) >= 2, op, ": mat1 needs a last dimension of at least 2, got ", mat1.sym_sizes());
  TORCH_CHECK(!given(bias) || (bias->dim() >= 1 && bias->sym_size(-1) >= 2), op,
              ": bias needs a last dimension of at least 2, got ", bias->sym_sizes());
  const auto halves = lastDimHalves(mat1);
  std::optional<at::Tensor> bias1, bias2;
  if (given(bias)) std::tie(bias1, bias2) = lastDimHalves(*bias);
  checkGegluSplit(op, input, halves.first, halves.second, bias1, bias2,
                  {"the value half of mat1", "the gate half of mat1", "the value half of bias", "the gate half of bias"});
  return gegluOf(input, halves.first, halves.second, bias1, bias2);
}

at::Tensor quantized_flashmix(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                              const at::Tensor& query_scale, const at::Tensor& key_scale,
                              const std::optional<at::Tensor>& attn_mask, double dropout_p, bool is_causal,
                              std::optional<double> scale) {
  constexpr const char* op = "quantized_flashmix";
  utils::OperandCheck(op)
      .required(query, "query")
      .required(key, "key")
      .required(value, "value")
      .required(query_scale, "query_scale")
      .required(key_scale, "key_scale")
      .optional(attn_mask, "attn_mask")
      .same_device();
  utils::check_attention_operands(op, query, key, value, attn_mask, dropout_p, is_causal);
  // Checked for every device, as meta's arithmetic takes any dtype: PyTorch
  // multiplies by no broadcast float8 or float4 value, and attends in the
  // floating dtypes only.
  for (const auto& [scale, name] : {std::pair{&query_scale, "query_scale"}, std::pair{&key_scale, "key_scale"}}) {
    const c10::ScalarType type = scale->scalar_type();
    TORCH_CHECK_NOT_IMPLEMENTED(!c10::isFloat8Type(type) && type != at::ScalarType::Float4_e2m1fn_x2, op,
                                ": expected a ", name, " of a dtype that arithmetic takes, such as Float, got ", type);
  }
  utils::OperandCheck(op).required(value, "value").supported_dtypes(utils::kAttentionDtypes);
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
  checkMixgemm("mixgemm", input, weight, bias, std::nullopt, out_dtype, scale_a, scale_b, scale_result);
  return mixgemmProduct(input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum);
}

at::Tensor mixgemm_add_activation(const at::Tensor& input, const at::Tensor& weight,
                                  const std::optional<at::Tensor>& bias, const std::optional<at::Tensor>& other,
                                  const std::optional<std::string>& activation,
                                  std::optional<c10::ScalarType> out_dtype, const std::optional<at::Tensor>& scale_a,
                                  const std::optional<at::Tensor>& scale_b,
                                  const std::optional<at::Tensor>& scale_result, bool use_fast_accum) {
  constexpr const char* op = "mixgemm_add_activation";
  checkMixgemm(op, input, weight, bias, other, out_dtype, scale_a, scale_b, scale_result);
  // What the addition and the activation compute in: meta's kernels take float8
  // mixes and any activation dtype.
  const c10::ScalarType product_type = out_dtype.value_or(input.scalar_type());
  const c10::ScalarType result_type = given(other) ? utils::sum_dtype(op, product_type, *other, "other") : product_type;
  if (activation.has_value()) {
    TORCH_CHECK(*activation == "relu" || *activation == "gelu", "Unsupported activation: ", *activation);
    utils::check_activation_dtype(op, *activation, result_type);
  }
  at::Tensor out = mixgemmProduct(input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum);
  if (given(other)) {
    if (out.scalar_type() == other->scalar_type() && out.sym_sizes().equals(other->sym_sizes())) {
      out.add_(*other);
    } else {
      out = out.add(*other);
    }
  }
  if (activation == "relu") out.relu_();
  if (activation == "gelu") at::gelu_(out, "tanh");
  return out;
}

at::Tensor linear_epilogue(const at::Tensor& input, const std::optional<at::Tensor>& weight,
                           const std::optional<at::Tensor>& bias, const std::vector<std::string>& epilogue_ops,
                           const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
                           const std::vector<std::optional<c10::Scalar>>& epilogue_scalar_args) {
  constexpr const char* op = "linear_epilogue";
  utils::OperandCheck(op).required(input, "input").optional(weight, "weight").optional(bias, "bias").same_device();
  // Every step is checked on what the product will be before the product, a
  // conversion or a copy is made: an expanded input of billions of elements
  // takes seconds to multiply, and its copy the memory it does not hold.
  const auto checkSteps = [&](c10::SymIntArrayRef sizes, c10::ScalarType dtype) {
    // On meta the steps that follow are this check themselves.
    if (input.is_meta()) return;
    utils::check_epilogue(op, sizes, dtype, input.device(), epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
  };
  const auto finish = [&](const at::Tensor& out) {
    return utils::general_epilogue(out, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args, op);
  };
  if (!given(weight)) {
    checkSteps(input.sym_sizes(), input.scalar_type());
    // The schema promises a fresh result and no mutation: the steps run in
    // place, so they must not start from the caller's input.
    return finish(input.clone());
  }
  const c10::ScalarType compute_type =
      checkLinearEpilogue(input, *weight, bias, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
  checkSteps(linearResultSizes(input, *weight), compute_type);
  return finish(linearProduct(input, *weight, bias, compute_type));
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
