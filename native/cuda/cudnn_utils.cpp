/*
 * Condenses the arguments of a convolution into one plain record, translates PyTorch types and
 * activation modes into cuDNN's enums, and turns a record back into text. setConvolutionParams
 * fills the record, taking its data type from the dtype mapping, which throws for types it has no
 * entry for. The record also serves as part of a key compared by bytes, so its unused entries must
 * hold fixed values. The two printing functions read a filled record; the Python snippet
 * additionally reads the global context as it stands when the text is built.
 */
#include "cuda/cudnn_utils.h"

#include <ATen/Context.h>
#include <c10/util/Exception.h>

#include <sstream>
#include <stdexcept>

namespace zolvane::cuda::cudnn {

namespace {

constexpr int kMaxDims = 5;
constexpr int kMaxSpatialDims = 3;

// Prints the first `count` values as a Python list, such as [3, 3], because the snippet pastes the
// result into code; a count of 0 gives [].
template <typename T>
void print_list(std::ostream& out, const T* values, int count) {
  out << "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      out << ", ";
    }
    out << values[i];
  }
  out << "]";
}

const char* python_bool(bool value) {
  return value ? "True" : "False";
}

}  // namespace

// The caller owns the record and whatever it held is overwritten. Clearing comes before the
// checks, so a call that throws on them leaves zeros behind.
void setConvolutionParams(
    ConvolutionParams* params,
    const at::Tensor& input,
    const at::Tensor& weight,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    at::MemoryFormat memory_format) {
  // Clears padding bytes and unused array entries as well. A 4-D input leaves input_size[4] and
  // padding[2] untouched below; with leftover bytes there, two equal convolutions would compare as
  // different keys.
  std::memset(params, 0, sizeof(ConvolutionParams));
  // The record has room for 5-D tensors and three spatial dimensions only.
  TORCH_CHECK(input.dim() <= kMaxDims && weight.dim() >= input.dim(),
              "cuDNN convolution expects input and weight of at most ", kMaxDims,
              " dimensions, got ", input.dim(), " and ", weight.dim());
  // The copy loop below runs over the padding's length and indexes stride and dilation with the
  // same counter, so a shorter stride or dilation would be read past its end. Longer ones are
  // accepted and their extra entries ignored.
  TORCH_CHECK(padding.size() <= kMaxSpatialDims && stride.size() >= padding.size() &&
                  dilation.size() >= padding.size(),
              "cuDNN convolution expects at most ", kMaxSpatialDims,
              " spatial dimensions with one stride and dilation per padding entry");
  params->device_id = input.device().index();
  params->dataType = getCudnnDataType(input);
  params->input_dim = static_cast<uint8_t>(input.dim());
  params->memory_format = memory_format;
  for (int64_t i = 0; i < input.dim(); ++i) {
    params->input_size[i] = static_cast<int>(input.size(i));
    params->weight_size[i] = static_cast<int>(weight.size(i));
  }
  for (size_t i = 0; i < padding.size(); ++i) {
    params->padding[i] = static_cast<int>(padding[i]);
    params->stride[i] = static_cast<int>(stride[i]);
    params->dilation[i] = static_cast<int>(dilation[i]);
  }
  params->groups = groups;
  params->deterministic = deterministic;
  params->allow_tf32 = allow_tf32;
}

// Plain and quantized signed bytes map to the same cuDNN type. There is no fallback value: 64-bit
// integers, for one, throw with the type's name in the message.
cudnnDataType_t getCudnnDataTypeFromScalarType(at::ScalarType dtype) {
  switch (dtype) {
    case at::kChar:
    case at::kQInt8:
      return CUDNN_DATA_INT8;
    case at::kFloat:
      return CUDNN_DATA_FLOAT;
    case at::kDouble:
      return CUDNN_DATA_DOUBLE;
    case at::kHalf:
      return CUDNN_DATA_HALF;
    case at::kBFloat16:
      return CUDNN_DATA_BFLOAT16;
    case at::kInt:
      return CUDNN_DATA_INT32;
    case at::kByte:
      return CUDNN_DATA_UINT8;
    default:
      break;
  }
  throw std::runtime_error(std::string("getCudnnDataTypeFromScalarType() not supported for ") +
                           c10::toString(dtype));
}

cudnnDataType_t getCudnnDataType(const at::Tensor& tensor) {
  return getCudnnDataTypeFromScalarType(tensor.scalar_type());
}

// Yields the forward variants only.
cudnnPointwiseMode_t getCudnnPointwiseMode(cudnnActivationMode_t mode) {
  switch (mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      return CUDNN_POINTWISE_SIGMOID_FWD;
    case CUDNN_ACTIVATION_RELU:
      return CUDNN_POINTWISE_RELU_FWD;
    case CUDNN_ACTIVATION_TANH:
      return CUDNN_POINTWISE_TANH_FWD;
    case CUDNN_ACTIVATION_ELU:
      return CUDNN_POINTWISE_ELU_FWD;
    case CUDNN_ACTIVATION_IDENTITY:
      return CUDNN_POINTWISE_IDENTITY;
    case CUDNN_ACTIVATION_SWISH:
      return CUDNN_POINTWISE_SWISH_FWD;
    default:
      break;
  }
  // Throws, so control never runs off the end without a value; an activation such as clipped ReLU
  // ends up here.
  TORCH_CHECK(false, "Unsupported pointwise mode");
}

// Builds a Python script that runs a convolution of the same shape forward and backward on random
// data; it can be pasted into an error message.
std::string repro_from_args(const ConvolutionParams& params) {
  const int dim = params.input_dim;
  const char* dtype_name = "unsupported";
  switch (params.dataType) {
    case CUDNN_DATA_FLOAT:
      dtype_name = "float";
      break;
    case CUDNN_DATA_DOUBLE:
      dtype_name = "double";
      break;
    case CUDNN_DATA_HALF:
      dtype_name = "half";
      break;
    default:
      break;
  }
  // For other memory formats the conversion text stays empty, so the data and net lines simply end
  // without it.
  const bool channels_last = params.memory_format == at::MemoryFormat::ChannelsLast ||
                             params.memory_format == at::MemoryFormat::ChannelsLast3d;
  std::string to_channels_last;
  if (channels_last) {
    to_channels_last = std::string(".to(memory_format=torch.") +
                       (dim == 4 ? "channels_last" : "channels_last_3d") + ")";
  }
  // A 4-D input gives 2 and so Conv2d. Clamping at 0 keeps the list lengths from going negative
  // for inputs of fewer than two dimensions.
  const int spatial = dim > 2 ? dim - 2 : 0;
  // The weight's second size counts channels per group, whereas the module wants the total: a
  // weight of {64, 8, 3, 3} with 4 groups becomes Conv2d(32, 64).
  const int in_channels = params.weight_size[1] * static_cast<int>(params.groups);
  const int out_channels = params.weight_size[0];

  std::ostringstream ss;
  ss << "You can try to repro this exception using the following code snippet. "
     << "If that doesn't trigger the error, please include your original repro script when "
        "reporting this issue.\n\n";
  ss << "import torch\n";
  ss << "torch.backends.cuda.matmul.allow_tf32 = " << python_bool(at::globalContext().allowTF32CuBLAS())
     << "\n";
  ss << "torch.backends.cudnn.benchmark = " << python_bool(at::globalContext().benchmarkCuDNN()) << "\n";
  ss << "torch.backends.cudnn.deterministic = " << python_bool(params.deterministic) << "\n";
  ss << "torch.backends.cudnn.allow_tf32 = " << python_bool(params.allow_tf32) << "\n";
  ss << "data = torch.randn(";
  print_list(ss, params.input_size, dim);
  ss << ", dtype=torch." << dtype_name << ", device='cuda', requires_grad=True)" << to_channels_last
     << "\n";
  ss << "net = torch.nn.Conv" << spatial << "d(" << in_channels << ", " << out_channels << ", "
     << "kernel_size=";
  // Skips the two channel sizes, leaving the kernel: {64, 8, 3, 3} prints [3, 3].
  print_list(ss, params.weight_size + 2, spatial);
  ss << ", padding=";
  print_list(ss, params.padding, spatial);
  ss << ", stride=";
  print_list(ss, params.stride, spatial);
  ss << ", dilation=";
  print_list(ss, params.dilation, spatial);
  ss << ", groups=" << params.groups << ")\n";
  ss << "net = net.cuda()." << dtype_name << "()" << to_channels_last << "\n";
  ss << "out = net(data)\n";
  ss << "out.backward(torch.randn_like(out))\n";
  ss << "torch.cuda.synchronize()\n\n";
  return ss.str();
}

// Prints all three entries whatever the rank, so a 2-D convolution padded by 1 shows [1, 1, 0],
// the last zero being an unused slot.
std::ostream& operator<<(std::ostream& out, const ConvolutionParams& params) {
  out << "ConvolutionParams \n";
  out << "    padding = ";
  print_list(out, params.padding, kMaxSpatialDims);
  out << "\n";
  out << "    stride = ";
  print_list(out, params.stride, kMaxSpatialDims);
  out << "\n";
  out << "    dilation = ";
  print_list(out, params.dilation, kMaxSpatialDims);
  out << "\n";
  out << "    groups = " << params.groups << "\n";
  out << "    deterministic = " << (params.deterministic ? "true" : "false") << "\n";
  out << "    allow_tf32 = " << (params.allow_tf32 ? "true" : "false") << "\n";
  return out;
}

}  // namespace zolvane::cuda::cudnn
