// Op cudnn_convolution_bias_add_act: y = act(conv(x, w) + bias + alpha * z) for
// 1-D to 3-D convolutions, fused through cuDNN where PyTorch itself would use
// cuDNN, and computed with PyTorch's composite convolution everywhere else
// (meta and CPU tensors, transposed convolutions, mixed z dtypes).
#include "cuda/cudnn_convolution.h"

#include "common/dtype_rules.h"
#include "common/operand_checks.h"
#include "common/torch_compat.h"

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/TensorUtils.h>
#include <ATen/cuda/EmptyTensor.h>
#include <ATen/native/ConvUtils.h>
#include <c10/util/Exception.h>
#include <c10/util/safe_numerics.h>
#include <torch/library.h>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <vector>

namespace zolvane::cuda {

namespace {

template <typename T>
struct _ConvParams {
  std::vector<T> stride;
  std::vector<T> padding;
  std::vector<T> dilation;
  bool transposed = false;
  std::vector<T> output_padding;
  T groups = 1;
};
using ConvParams = _ConvParams<int64_t>;

cudnnActivationMode_t activation_mode_from_name(const std::optional<std::string>& act) {
  if (!act.has_value() || *act == "identity") {
    return CUDNN_ACTIVATION_IDENTITY;
  }
  if (*act == "sigmoid") {
    return CUDNN_ACTIVATION_SIGMOID;
  }
  if (*act == "relu") {
    return CUDNN_ACTIVATION_RELU;
  }
  if (*act == "tanh") {
    return CUDNN_ACTIVATION_TANH;
  }
  TORCH_CHECK(false, "Unsupported activation mode: ", *act);
}

void apply_activation_(at::Tensor& output, cudnnActivationMode_t activation_mode) {
  switch (activation_mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      output.sigmoid_();
      break;
    case CUDNN_ACTIVATION_RELU:
      output.relu_();
      break;
    case CUDNN_ACTIVATION_TANH:
      output.tanh_();
      break;
    case CUDNN_ACTIVATION_IDENTITY:
      break;
    default:
      TORCH_CHECK(false, "Unsupported activation mode: ", static_cast<int>(activation_mode));
  }
}

// The layout the fused route allocates its result in (PyTorch's suggestion for
// cuDNN: channels-last when the input or the weight is, float64 aside).
at::MemoryFormat result_memory_format(const at::Tensor& input, const at::Tensor& weight) {
  if (input.scalar_type() == at::kDouble || weight.scalar_type() == at::kDouble) return at::MemoryFormat::Contiguous;
  const auto either_is = [&](at::MemoryFormat format) {
    return input.suggest_memory_format() == format || weight.suggest_memory_format() == format;
  };
  if (weight.dim() == 4 && either_is(at::MemoryFormat::ChannelsLast)) return at::MemoryFormat::ChannelsLast;
  if (weight.dim() == 5 && either_is(at::MemoryFormat::ChannelsLast3d)) return at::MemoryFormat::ChannelsLast3d;
  return at::MemoryFormat::Contiguous;
}

// Nothing to fuse: PyTorch's own cuDNN convolution does the whole job.
bool is_plain_convolution(float alpha, cudnnActivationMode_t activation_mode, bool with_bias) {
  return alpha == 0.0f && activation_mode == CUDNN_ACTIVATION_IDENTITY && !with_bias;
}

std::vector<int64_t> expand_param_if_needed(at::IntArrayRef list_param, const char* param_name,
                                            int64_t expected_dim) {
  if (list_param.size() == 1) {
    return std::vector<int64_t>(expected_dim, list_param[0]);
  }
  if (static_cast<int64_t>(list_param.size()) == expected_dim) {
    return list_param.vec();
  }
  std::ostringstream ss;
  ss << "cudnn_convolution_bias_add_act: expected " << param_name << " to be a single integer value or a "
     << "list of " << expected_dim << " values to match the convolution "
     << "dimensions, but got " << param_name << "=" << list_param;
  TORCH_CHECK(false, ss.str());
}

at::Tensor view4d(const at::Tensor& tensor) {
  TORCH_CHECK(tensor.dim() == 3, "expected 3D tensor, got tensor with ", tensor.dim(), " dimensions instead");
  return tensor.unsqueeze(2);
}

at::Tensor view3d(const at::Tensor& tensor) {
  TORCH_CHECK(tensor.dim() == 4, "expected 4D tensor, got tensor with ", tensor.dim(), " dimensions instead");
  return tensor.squeeze(2);
}

// A 1-D convolution runs as a 2-D one of height 1.
void view1d_as_2d(ConvParams& params) {
  if (params.stride.size() == 1) {
    params.stride.insert(params.stride.begin(), 1);
    params.padding.insert(params.padding.begin(), 0);
    params.dilation.insert(params.dilation.begin(), 1);
    params.output_padding.insert(params.output_padding.begin(), 0);
  }
}

// The output channels a bias must hold, as text: weight.size(0), or
// weight.size(1) * groups for a transposed weight.
std::string outChannelsText(const at::Tensor& weight, bool transposed, int64_t groups) {
  if (!transposed) return c10::str(weight.sym_size(0));
  const auto per_group = weight.sym_size(1).maybe_as_int();
  int64_t channels = 0;
  if (per_group.has_value() && !c10::mul_overflows(*per_group, groups, &channels)) return std::to_string(channels);
  return c10::str(weight.sym_size(1), " * ", groups);
}

// cuDNN takes the parameter lists as 32-bit integers, and PyTorch's output-size
// arithmetic wraps around silently beyond 64 bits: a huge dilation gave a result
// of a made-up size on the CPU and an overflow on meta.
constexpr int64_t kMaxConvParam = std::numeric_limits<int32_t>::max();

// One parameter list: one entry or one per spatial dimension, each entry in
// [least, kMaxConvParam].  Returns one entry per spatial dimension.
std::vector<int64_t> checkedParam(at::IntArrayRef list, const char* name, int64_t spatial, int64_t least,
                                  const char* least_text) {
  constexpr const char* op = "cudnn_convolution_bias_add_act";
  std::vector<int64_t> values = expand_param_if_needed(list, name, spatial);
  for (const int64_t value : values) {
    TORCH_CHECK(value <= kMaxConvParam, op, ": expected every ", name, " entry to be at most ", kMaxConvParam,
                ", got ", name, "=", list);
    TORCH_CHECK(value >= least, op, ": expected every ", name, " entry to be ", least_text, ", got ", name, "=",
                list);
  }
  return values;
}

// The spatial sizes of the convolution, dimension by dimension: the dilated
// kernel fits the padded input, a transposed result has at least one element,
// and its output_padding stays below the stride or the dilation.  Concrete sizes
// are first checked to fit in 64 bits; symbolic ones are compared as symbols.
void checkSpatialSizes(const at::Tensor& input, const at::Tensor& weight, const std::vector<int64_t>& stride,
                       const std::vector<int64_t>& padding, const std::vector<int64_t>& dilation, bool transposed,
                       const std::vector<int64_t>& output_padding) {
  constexpr const char* op = "cudnn_convolution_bias_add_act";
  for (size_t d = 0; d < stride.size(); ++d) {
    const c10::SymInt& in = input.sym_size(static_cast<int64_t>(d) + 2);
    const c10::SymInt& k = weight.sym_size(static_cast<int64_t>(d) + 2);
    const int64_t s = stride[d], p = padding[d], l = dilation[d], o = output_padding[d];
    TORCH_SYM_CHECK(k.sym_ge(1), op, ": expected a kernel size of at least 1 in spatial dimension ", d,
                    ", got weight of shape ", weight.sym_sizes());
    if (const auto in_int = in.maybe_as_int(), k_int = k.maybe_as_int(); in_int && k_int) {
      int64_t extent = 0, padded = 0, grown = 0;
      bool overflows = c10::mul_overflows(l, *k_int - 1, &extent) ||
                       c10::add_overflows(extent, int64_t{1}, &extent) ||
                       c10::add_overflows(*in_int, 2 * p, &padded);
      if (transposed) {  // (in - 1) * stride + extent + output_padding
        overflows = overflows || c10::mul_overflows(*in_int - 1, s, &grown) ||
                    c10::add_overflows(grown, extent, &grown) || c10::add_overflows(grown, o, &grown);
      }
      TORCH_CHECK(!overflows, op, ": expected the sizes of spatial dimension ", d,
                  " to fit in 64 bits, but input size ", *in_int, " with kernel size ", *k_int, ", stride ", s,
                  ", padding ", p, ", dilation ", l, " and output_padding ", o, " overflows");
    }
    const c10::SymInt extent = (k - 1) * l + 1;
    if (!transposed) {
      TORCH_SYM_CHECK((in + 2 * p).sym_ge(extent), op, ": expected x's size ", in, " in spatial dimension ", d,
                      ", padded by ", p, " on each side, to hold the kernel's extent ", extent, " (kernel size ", k,
                      ", dilation ", l, ")");
      continue;
    }
    TORCH_CHECK(o < s || o < l, op, ": expected every output_padding entry to be smaller than its stride or its ",
                "dilation, got output_padding ", o, " with stride ", s, " and dilation ", l, " in spatial dimension ",
                d);
    const c10::SymInt out = (in - 1) * s - 2 * p + extent + o;
    TORCH_SYM_CHECK(out.sym_ge(1), op, ": expected a result of at least one element in spatial dimension ", d,
                    ", got (", in, " - 1) * stride ", s, " - 2 * padding ", p, " + kernel extent ", extent,
                    " + output_padding ", o, " = ", out);
  }
}

// The convolution's operand check, run first on every path: what the fused
// route refuses (input, weight and bias of different dtypes or ranks, a bias of
// another length than the output channels) and what PyTorch's composite
// convolution refuses on the CPU and the GPU but not on meta is refused alike,
// each operand named: parameter lists of another length, out of bounds or of
// the wrong sign, channels that do not match the weight and groups, a kernel
// larger than the padded input, an empty transposed result, an output_padding
// not below the stride or the dilation.  The dtypes are those cuDNN convolves
// and the CPU computes too; z may differ (the composite route adds it with type
// promotion), and the activation must compute in the sum's dtype.
void check_convolution_operands(const at::Tensor& input, const at::Tensor& weight,
                                const std::optional<at::Tensor>& bias, const std::optional<at::Tensor>& z,
                                const std::optional<c10::Scalar>& alpha, at::IntArrayRef stride,
                                at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                                at::IntArrayRef output_padding, int64_t groups,
                                const std::optional<std::string>& act) {
  constexpr const char* op = "cudnn_convolution_bias_add_act";
  utils::OperandCheck(op).required(input, "x").required(weight, "weight").optional(bias, "bias").optional(z, "z")
      .same_device();
  // Backend selection indexes the weight's spatial sizes: ranks come first, with
  // the messages PyTorch's own convolution gives.
  TORCH_CHECK(weight.dim() >= 3, "weight should have at least three dimensions");
  TORCH_CHECK(input.dim() == weight.dim(), "Expected ", weight.dim(), "-dimensional input for ", weight.dim(),
              "-dimensional weight ", weight.sym_sizes(), ", but got ", input.dim(), "-dimensional input of size ",
              input.sym_sizes(), " instead");
  TORCH_CHECK(groups > 0, "non-positive groups is not supported");
  utils::OperandCheck convolved(op);
  convolved.required(input, "x").required(weight, "weight").optional(bias, "bias").same_dtype();
  convolved.supported_dtypes({at::kHalf, at::kBFloat16, at::kFloat, at::kDouble});

  const int64_t spatial = weight.dim() - 2;
  const auto stride_ = checkedParam(stride, "stride", spatial, 1, "positive");
  const auto padding_ = checkedParam(padding, "padding", spatial, 0, "non-negative");
  const auto dilation_ = checkedParam(dilation, "dilation", spatial, 1, "positive");
  const auto output_padding_ = checkedParam(output_padding, "output_padding", spatial, 0, "non-negative");

  // A weight is (out channels, in channels / groups, ...), transposed (in
  // channels, out channels / groups, ...).  PyTorch's CPU kernels convolve with
  // no empty kernel and into no empty channel group (its meta kernels make up a
  // shape); only the input channels of a plain weight may be 0.
  TORCH_SYM_CHECK(weight.sym_size(0).sym_ge(groups), op, ": expected the weight's first size to be at least groups=",
                  groups, ", got weight of shape ", weight.sym_sizes());
  TORCH_SYM_CHECK((weight.sym_size(0) % groups).sym_eq(0), op, ": expected the weight's first size to be divisible ",
                  "by groups=", groups, ", got weight of shape ", weight.sym_sizes());
  if (transposed) {
    TORCH_SYM_CHECK(weight.sym_size(1).sym_ge(1), op,
                    ": expected a transposed weight of at least one output channel per group, got weight of shape ",
                    weight.sym_sizes());
  }
  const c10::SymInt in_channels = transposed ? weight.sym_size(0) : weight.sym_size(1) * groups;
  TORCH_SYM_CHECK(input.sym_size(1).sym_eq(in_channels), op, ": expected x of ", in_channels,
                  " channels for weight of shape ", weight.sym_sizes(), " with groups=", groups,
                  transposed ? " (transposed)" : "", ", got x of shape ", input.sym_sizes());
  if (bias.has_value() && bias->defined()) {
    const c10::SymInt& n = bias->sym_numel();
    const c10::SymBool fits = transposed ? (n % groups).sym_eq(0).sym_and((n / groups).sym_eq(weight.sym_size(1)))
                                         : n.sym_eq(weight.sym_size(0));
    TORCH_SYM_CHECK(fits.sym_and(bias->dim() == 1), "bias should have shape [",
                    outChannelsText(weight, transposed, groups), "]");
  }
  checkSpatialSizes(input, weight, stride_, padding_, dilation_, transposed, output_padding_);

  // Both routes take the factor as a float; a zero factor leaves z out.
  const float alpha_f = alpha.has_value() ? alpha->to<float>() : 1.0f;
  c10::ScalarType result_type = input.scalar_type();
  if (z.has_value() && z->defined() && alpha_f != 0.0f) {
    result_type = utils::sum_dtype(op, result_type, *z, "z");
    if (alpha.has_value()) utils::check_scalar_converts(op, "alpha", *alpha, result_type);
  }
  if (act.has_value()) utils::check_activation_dtype(op, *act, result_type);
}

at::native::ConvBackend select_conv_backend(const at::Tensor& input_r, const at::Tensor& weight_r,
                                            const std::optional<at::Tensor>& bias_opt, at::IntArrayRef stride_,
                                            at::IntArrayRef padding_, at::IntArrayRef dilation_, bool transposed_,
                                            at::IntArrayRef output_padding_, int64_t groups_) {
  return at::native::select_conv_backend(input_r, weight_r, bias_opt, c10::fromIntArrayRefSlow(stride_),
                                         c10::fromIntArrayRefSlow(padding_), c10::fromIntArrayRefSlow(dilation_),
                                         transposed_, c10::fromIntArrayRefSlow(output_padding_),
                                         c10::SymInt(groups_), std::nullopt);
}

// Fused route for 4-D and 5-D tensors; the lists hold one entry per spatial
// dimension.
at::Tensor cudnn_convolution_bias_add_activation(const at::Tensor& input_t, const at::Tensor& weight_t,
                                                 const std::optional<at::Tensor>& bias_t,
                                                 const std::optional<at::Tensor>& z_t,
                                                 const std::optional<c10::Scalar>& alpha, at::IntArrayRef stride,
                                                 at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                                                 cudnnActivationMode_t activation_mode) {
  constexpr const char* check_name = "cudnn_convolution_bias_add_activation";
  at::TensorArg input_arg{input_t, "input", 1};
  at::TensorArg weight_arg{weight_t, "weight", 2};
  at::checkAllSameGPU(check_name, {input_arg, weight_arg});
  at::checkAllSameType(check_name, {input_arg, weight_arg});

  const auto memory_format = at::native::cudnn_conv_suggest_memory_format(input_t, weight_t);
  const at::Tensor input = input_t.contiguous(memory_format);
  const at::Tensor weight = weight_t.contiguous(memory_format);

  at::Tensor output = at::detail::empty_cuda(
      at::native::conv_output_size(input.sizes(), weight.sizes(), padding, stride, dilation),
      input.options().memory_format(memory_format));
  if (output.numel() == 0) {
    return output;
  }

  const bool with_bias = bias_t.has_value();
  const auto& ctx = at::globalContext();
  const bool deterministic = ctx.deterministicCuDNN();
  const bool allow_tf32 = ctx.allowTF32CuDNN();
  const bool benchmark = ctx.benchmarkCuDNN();

  float alpha_f = alpha.has_value() ? alpha->to<float>() : 1.0f;

  at::Tensor z;
  if (z_t.has_value()) {
    z = *z_t;
    at::TensorArg z_arg{z, "z", 3};
    at::checkAllSameGPU(check_name, {input_arg, z_arg});
    at::checkAllSameType(check_name, {input_arg, z_arg});
    if (z.sizes() != output.sizes()) {
      z = z.broadcast_to(output.sizes());
    }
    if (z.suggest_memory_format() != memory_format) {
      z = z.to(memory_format);
    }
    z = z.contiguous(memory_format);
  } else {
    // The output stands in for the missing z with factor 0.  cuDNN may still
    // read it, and 0 times an uninitialised NaN is NaN: give it defined zeros.
    alpha_f = 0.0f;
    z = output;
    if (!is_plain_convolution(alpha_f, activation_mode, with_bias)) {
      output.zero_();
    }
  }

  at::Tensor bias;
  if (with_bias) {
    bias = *bias_t;
    at::TensorArg bias_arg{bias, "bias", 4};
    at::checkAllSameGPU(check_name, {input_arg, bias_arg});
    at::checkAllSameType(check_name, {input_arg, bias_arg});
    TORCH_CHECK(bias.dim() == 1 && bias.size(0) == weight.size(0), "bias should have shape [", weight.size(0),
                "]");
  } else {
    // The placeholder bias enters the sum with factor 0 on the graph path and
    // unconditionally on the legacy path: zeros either way, never garbage.
    bias = at::zeros({weight.size(0)}, input.options());
  }

  cudnn_convolution_add_act_out(output, input, weight, bias, z, alpha_f, stride, padding, dilation, groups,
                                benchmark, deterministic, allow_tf32, activation_mode, with_bias);
  return output;
}

at::Tensor cudnn_convolution_bias_add_activation_with_fallback_forward(
    const at::Tensor& input_t, const at::Tensor& weight_t, const std::optional<at::Tensor>& bias_t,
    const std::optional<at::Tensor>& z_t, const std::optional<c10::Scalar>& alpha, at::IntArrayRef stride,
    at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed, at::IntArrayRef output_padding,
    int64_t groups, cudnnActivationMode_t activation_mode) {
  const bool fused = !input_t.is_meta() &&
                     select_conv_backend(input_t, weight_t, bias_t, stride, padding, dilation, transposed,
                                         output_padding, groups) == at::native::ConvBackend::Cudnn &&
                     (!z_t.has_value() || z_t->scalar_type() == input_t.scalar_type());

  if (fused) {
    at::Tensor input = input_t;
    at::Tensor weight = weight_t;
    std::optional<at::Tensor> z = z_t;
    const int64_t k = weight.dim();
    const int64_t dim = k - 2;
    TORCH_CHECK(dim > 0, "weight should have at least three dimensions");
    ConvParams params;
    params.stride = expand_param_if_needed(stride, "stride", dim);
    params.padding = expand_param_if_needed(padding, "padding", dim);
    params.dilation = expand_param_if_needed(dilation, "dilation", dim);
    params.transposed = transposed;
    params.output_padding = expand_param_if_needed(output_padding, "output_padding", dim);
    params.groups = groups;
    if (k == 3) {
      view1d_as_2d(params);
      input = view4d(input.contiguous());
      weight = view4d(weight);
      if (z.has_value()) {
        z = view4d(*z);
      }
    }
    at::Tensor output = cudnn_convolution_bias_add_activation(input, weight, bias_t, z, alpha, params.stride,
                                                              params.padding, params.dilation, params.groups,
                                                              activation_mode);
    if (k == 3) {
      output = view3d(output);
    }
    return output;
  }

  // PyTorch's convolution picks the result's layout per backend, and its meta
  // backend always answers contiguous: the result takes one layout on every
  // device, so that what a compiler traces is what runs.
  at::Tensor output =
      at::convolution(input_t, weight_t, bias_t, stride, padding, dilation, transposed, output_padding, groups);
  if (output.dim() == weight_t.dim()) output = output.contiguous(result_memory_format(input_t, weight_t));
  const float alpha_f = alpha.has_value() ? alpha->to<float>() : 1.0f;
  if (alpha_f != 0.0f && z_t.has_value()) {
    const double factor = alpha_f;
    if (output.scalar_type() == z_t->scalar_type()) {
      output.add_(*z_t, factor);
    } else {
      output = output.add(*z_t, factor);
    }
  }
  apply_activation_(output, activation_mode);
  return output;
}

}  // namespace

void cudnn_convolution_add_act_out(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                                   const at::Tensor& bias, const at::Tensor& z, float alpha, at::IntArrayRef stride,
                                   at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups,
                                   bool benchmark, bool deterministic, bool allow_tf32,
                                   cudnnActivationMode_t activation_mode, bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  if (is_plain_convolution(alpha, activation_mode, with_bias)) {
    at::Tensor out = output;
    at::cudnn_convolution_out(out, input, weight, padding, stride, dilation, groups, benchmark, deterministic,
                              allow_tf32);
    return;
  }
  cudnn::raw_cudnn_convolution_add_act_out(output, input, weight, bias, z, alpha, stride, padding, dilation,
                                           groups, benchmark, deterministic, allow_tf32, activation_mode,
                                           with_bias);
}

void raw_cudnn_convolution_add_act_fallback_out(const at::Tensor& output, const at::Tensor& input,
                                                const at::Tensor& weight, const at::Tensor& bias, const at::Tensor& z,
                                                float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                                                at::IntArrayRef dilation, int64_t groups, bool benchmark,
                                                bool deterministic, bool allow_tf32,
                                                cudnnActivationMode_t activation_mode, bool with_bias) {
  at::Tensor out = output;
  at::cudnn_convolution_out(out, input, weight, padding, stride, dilation, groups, benchmark, deterministic,
                            allow_tf32);
  if (with_bias) {
    at::Tensor b = at::native::reshape_bias(input.dim(), bias);
    if (alpha != 0.0f) {
      b = b.add(z, alpha);
    }
    out.add_(b);
  } else if (alpha != 0.0f) {
    out.add_(z, alpha);
  }
  apply_activation_(out, activation_mode);
}

at::Tensor cudnn_convolution_bias_add_act(const at::Tensor& input_t, const at::Tensor& weight_t,
                                          const std::optional<at::Tensor>& bias_t,
                                          const std::optional<at::Tensor>& z_t,
                                          const std::optional<c10::Scalar>& alpha, at::IntArrayRef stride,
                                          at::IntArrayRef padding, at::IntArrayRef dilation, bool transposed,
                                          at::IntArrayRef output_padding, int64_t groups,
                                          const std::optional<std::string>& act) {
  check_convolution_operands(input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed,
                             output_padding, groups, act);
  const auto activation_mode = activation_mode_from_name(act);
  return cudnn_convolution_bias_add_activation_with_fallback_forward(input_t, weight_t, bias_t, z_t, alpha, stride,
                                                                     padding, dilation, transposed, output_padding,
                                                                     groups, activation_mode);
}

}  // namespace zolvane::cuda

namespace {

// The rank of a convolution result: below 2 there is no entry 1 to set, and a
// rank no tensor can have would only size a huge shape list.
constexpr int64_t kMaxReshapeBiasDim = 64;

// A new tensor, not a view: the schema declares no alias, and compiled graphs
// rely on that when a caller writes into the result.
at::Tensor reshape_bias(int64_t dim, const at::Tensor& bias) {
  TORCH_CHECK(dim >= 2, "cudnn_convolution_reshape_bias: dim must be at least 2, got ", dim);
  TORCH_CHECK(dim <= kMaxReshapeBiasDim, "cudnn_convolution_reshape_bias: dim must be at most ", kMaxReshapeBiasDim,
              ", got ", dim);
  TORCH_CHECK(bias.defined(), "cudnn_convolution_reshape_bias: bias must be a tensor, got None");
  // PyTorch's own reshape_bias reshapes with concrete sizes: the same shape rule
  // (all 1 but entry 1) with symbolic ones, so traced calls keep their sizes.
  std::vector<c10::SymInt> shape(static_cast<size_t>(dim), 1);
  shape[1] = -1;
  return bias.reshape_symint(shape).clone(at::MemoryFormat::Contiguous);
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(zolvane_cuda, m) {
  m.def("cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, Scalar? alpha, "
        "int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, int groups, "
        "str? act) -> Tensor",
        {zolvane::compat::kFixedStrideOrderTag});
  m.def("cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor", {zolvane::compat::kFixedStrideOrderTag});
}

#define ZOLVANE_CUDNN_CONVOLUTION_IMPLS(m)                                                                        \
  m.impl("cudnn_convolution_bias_add_act",                                                                        \
         [](const at::Tensor& x, const at::Tensor& weight, std::optional<at::Tensor> bias,                        \
            std::optional<at::Tensor> z, std::optional<c10::Scalar> alpha, std::vector<int64_t> stride,           \
            std::vector<int64_t> padding, std::vector<int64_t> dilation, bool transposed,                         \
            std::vector<int64_t> output_padding, int64_t groups, std::optional<std::string> act) {                \
           return zolvane::cuda::cudnn_convolution_bias_add_act(x, weight, bias, z, alpha, stride, padding,       \
                                                                dilation, transposed, output_padding, groups, act); \
         });                                                                                                      \
  m.impl("cudnn_convolution_reshape_bias", TORCH_FN(reshape_bias));

TORCH_LIBRARY_IMPL(zolvane_cuda, DefaultBackend, m) { ZOLVANE_CUDNN_CONVOLUTION_IMPLS(m) }

TORCH_LIBRARY_IMPL(zolvane_cuda, Meta, m) { ZOLVANE_CUDNN_CONVOLUTION_IMPLS(m) }
