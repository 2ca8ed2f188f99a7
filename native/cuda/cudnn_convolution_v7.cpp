// Fused convolution through cuDNN's legacy descriptor API: one
// cudnnConvolutionBiasActivationForward call where cuDNN can fuse the chosen
// algorithm, else a convolution followed by in-place additions and the
// activation.  Forward algorithms come from heuristics or measurement and are
// remembered per convolution in a process-wide cache.
#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/CUDAGraphsUtils.cuh>
#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Descriptors.h>
#include <ATen/cudnn/Handle.h>
#include <ATen/native/ConvUtils.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAGuard.h>

#include <array>
#include <limits>
#include <sstream>
#include <vector>

#include "cuda/cudnn_algorithm_cache.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_utils.h"

namespace zolvane::cuda::cudnn {

namespace {

using Perf = cudnnConvolutionFwdAlgoPerf_t;

// Equals 2^40 bytes, or 1 TiB. Workspace and allocate_workspace refuse a request at or above it
// with OutOfMemoryError before the allocator is asked.
constexpr size_t kMaxWorkspaceBytes = size_t{1} << 40;
// Sizes both the table of candidate algorithms and the result buffers handed to cuDNN, so a query
// can never return more entries than fit.
constexpr int kFwdAlgoCount = CUDNN_CONVOLUTION_FWD_ALGO_COUNT;

// The status rule: "cuDNN error: " and cuDNN's text, a hint for NOT_SUPPORTED,
// then whatever the caller appends (argument dump, trailer).
#define ZOLVANE_CUDNN_CHECK(EXPR, ...) AT_CUDNN_CHECK(EXPR, ##__VA_ARGS__)

// Owns a cuDNN convolution descriptor that the base class destroys with the object. The math type
// written by set is a starting value that serves the algorithm queries; the run overwrites it with
// the one belonging to the chosen algorithm.
struct ConvolutionDescriptor
    : public at::native::Descriptor<cudnnConvolutionStruct, &cudnnCreateConvolutionDescriptor,
                                    &cudnnDestroyConvolutionDescriptor> {
  void set(cudnnDataType_t dataType, int dim, int* pad, int* stride, int* upscale, int groups, bool allow_tf32) {
    // 2-D half convolutions compute in half; 3-D half and every bfloat16 in float.
    cudnnDataType_t mathType = dataType;
    if (dataType == CUDNN_DATA_BFLOAT16 || (dataType == CUDNN_DATA_HALF && dim > 2)) {
      mathType = CUDNN_DATA_FLOAT;
    }
    // Cross-correlation means the kernel is not flipped, which is PyTorch's meaning of
    // convolution. One dim covers pad, stride and upscale, so each array needs at least dim
    // entries.
    ZOLVANE_CUDNN_CHECK(cudnnSetConvolutionNdDescriptor(mut_desc(), dim, pad, stride, upscale,
                                                        CUDNN_CROSS_CORRELATION, mathType));
    ZOLVANE_CUDNN_CHECK(cudnnSetConvolutionGroupCount(mut_desc(), groups));
    // Half and bfloat16 ask for tensor-core math. Float without TF32 is pinned to FMA, because the
    // default setting lets cuDNN compute float in TF32 at reduced precision. Float with TF32
    // allowed, and double, keep the default.
    cudnnMathType_t math = CUDNN_DEFAULT_MATH;
    if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_BFLOAT16) {
      math = CUDNN_TENSOR_OP_MATH;
    } else if (dataType == CUDNN_DATA_FLOAT && !allow_tf32) {
      math = CUDNN_FMA_MATH;
    }
    ZOLVANE_CUDNN_CHECK(cudnnSetConvolutionMathType(mut_desc(), math));
  }
};

// Every mode is handed to cuDNN, which judges it.
struct ActivationDescriptor
    : public at::native::Descriptor<cudnnActivationStruct, &cudnnCreateActivationDescriptor,
                                    &cudnnDestroyActivationDescriptor> {
  void set(cudnnActivationMode_t mode) {
    // The last argument is the coefficient some modes use. Plain ReLU ignores it, and for clipped
    // ReLU the largest double amounts to no ceiling.
    ZOLVANE_CUDNN_CHECK(cudnnSetActivationDescriptor(mut_desc(), mode, CUDNN_NOT_PROPAGATE_NAN,
                                                     std::numeric_limits<double>::max()));
  }
};

// Scaling factors that cuDNN reads through untyped pointers.
union Constant {
  float f;
  double d;
  // cuDNN reads the scaling factors of half and bfloat16 tensors as host floats, so those types
  // share f with float, and double uses d. The type given here must be that of the tensors in the
  // call: a factor of 0.5 stored as a float would be misread through a double pointer.
  Constant(cudnnDataType_t dataType, double value) {
    if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_FLOAT || dataType == CUDNN_DATA_BFLOAT16) {
      f = static_cast<float>(value);
    } else {
      d = value;
    }
  }
};

// Gathers what a cuDNN call needs for one convolution. The constructor only binds the tensors; the
// handle stays null and the descriptors unset until the caller fills them, which must happen
// before any workspace query or algorithm search.
struct ConvolutionArgs {
  cudnnHandle_t handle;
  ConvolutionParams params;
  at::native::TensorDescriptor idesc, odesc;
  at::native::FilterDescriptor wdesc;
  at::native::TensorDescriptor zdesc, bdesc;
  ActivationDescriptor adesc;
  // Held by reference, so the caller's tensor must outlive this object. Output and weight are
  // tensor handles that share storage with the caller's.
  const at::Tensor& input;
  at::Tensor output, weight;
  ConvolutionDescriptor cdesc;

  ConvolutionArgs(const at::Tensor& input, const at::Tensor& output, const at::Tensor& weight)
      : handle(nullptr), input(input), output(output), weight(weight) {}
};

std::ostream& operator<<(std::ostream& out, const ConvolutionArgs& args) {
  out << repro_from_args(args.params) << args.params << "Pointer addresses: "
      << "\n"
      << "    input: " << args.input.const_data_ptr() << "\n"
      << "    output: " << args.output.const_data_ptr() << "\n"
      << "    weight: " << args.weight.const_data_ptr() << "\n";
  return out;
}

// Passed as a message argument to the status checks, which evaluate it only on failure, so
// successful calls build no string.
std::string dump(const ConvolutionArgs& args) {
  std::ostringstream ss;
  ss << args;
  return ss.str();
}

// A raw block from the caching allocator, returned when the object dies.
struct Workspace {
  size_t size = 0;
  void* data = nullptr;

  // A size of zero allocates nothing and leaves data null, and the destructor then has nothing to
  // return.
  explicit Workspace(size_t bytes) : size(bytes) {
    if (size >= kMaxWorkspaceBytes) {
      TORCH_CHECK_WITH(OutOfMemoryError, false, "Not enough memory for workspace!");
    }
    if (size > 0) {
      data = c10::cuda::CUDACachingAllocator::raw_alloc(size);
    }
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // The source is emptied so that its destructor does not free the block a second time.
  Workspace(Workspace&& other) noexcept : size(other.size), data(other.data) {
    other.size = 0;
    other.data = nullptr;
  }
  Workspace& operator=(Workspace&&) = delete;
  ~Workspace() {
    if (data != nullptr) {
      c10::cuda::CUDACachingAllocator::raw_delete(data);
    }
  }
};

// Workspace for the actual run. The returned DataPtr gives the block back to the caching allocator
// when it goes out of scope.
c10::DataPtr allocate_workspace(size_t size) {
  if (size >= kMaxWorkspaceBytes) {
    TORCH_CHECK_WITH(OutOfMemoryError, false, "Not enough memory for workspace!");
  }
  return c10::cuda::CUDACachingAllocator::get()->allocate(size);
}

// Shared by all calls in the process and looked up by ConvolutionParams, so anything that changes
// which algorithms are acceptable has to be part of those parameters.
legacy::BenchmarkCache<Perf> fwd_algos;

// Returns the raw status instead of throwing, which lets the measurement sizing skip an algorithm
// that does not support this convolution.
cudnnStatus_t getWorkspaceSize(const ConvolutionArgs& args, cudnnConvolutionFwdAlgo_t algo, size_t* size) {
  return cudnnGetConvolutionForwardWorkspaceSize(args.handle, args.idesc.desc(), args.wdesc.desc(),
                                                 args.cdesc.desc(), args.odesc.desc(), algo, size);
}

struct algorithm_search {
  static constexpr auto DEFAULT_ALGO = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;

  static legacy::BenchmarkCache<Perf>& cache() { return fwd_algos; }

  static void getWorkspaceSize(const ConvolutionArgs& args, cudnnConvolutionFwdAlgo_t algo, size_t* size) {
    // The namespace qualifier is needed: an unqualified name would find this member function
    // instead of the free one. Here a failure is an error and throws with the argument dump.
    ZOLVANE_CUDNN_CHECK(cudnn::getWorkspaceSize(args, algo, size), "\n", dump(args));
  }

  // Largest workspace among the algorithms that fits in the largest free block
  // the caching allocator already holds.
  static size_t measurement_workspace_size(const ConvolutionArgs& args) {
    static constexpr std::array<cudnnConvolutionFwdAlgo_t, kFwdAlgoCount> algos = {
        CUDNN_CONVOLUTION_FWD_ALGO_GEMM,          CUDNN_CONVOLUTION_FWD_ALGO_FFT,
        CUDNN_CONVOLUTION_FWD_ALGO_FFT_TILING,    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM,
        CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM, CUDNN_CONVOLUTION_FWD_ALGO_DIRECT,
        CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD,      CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED,
    };
    size_t max_block = 0;
    c10::cuda::CUDACachingAllocator::cacheInfo(c10::cuda::current_device(), &max_block);
    size_t max_size = 0;
    for (auto algo : algos) {
      size_t size = 0;
      const cudnnStatus_t status = cudnn::getWorkspaceSize(args, algo, &size);
      // Skips algorithms that are unsupported, need no workspace or would not fit. With a largest
      // free block of 500 MB and needs of 200, 600 and 300 MB, the 600 is passed over and the
      // result is 300. If nothing qualifies the result is 0 and the measurement gets a null
      // workspace.
      if (status != CUDNN_STATUS_SUCCESS || size == 0 || size < max_size || size > max_block) {
        continue;
      }
      max_size = size;
    }
    return max_size;
  }

  // Without benchmark, cuDNN ranks algorithms by heuristics and runs nothing. With it, cuDNN times
  // them on the real tensors, overwriting output, so the true result must be computed afterwards.
  // Both ways fill the same buffer, and the filter below keeps cuDNN's ranking.
  static std::vector<Perf> findAlgorithms(const ConvolutionArgs& args, bool benchmark) {
    std::array<Perf, kFwdAlgoCount> perf_results{};
    int returned = 0;
    if (!benchmark) {
      ZOLVANE_CUDNN_CHECK(cudnnGetConvolutionForwardAlgorithm_v7(args.handle, args.idesc.desc(), args.wdesc.desc(),
                                                                 args.cdesc.desc(), args.odesc.desc(), kFwdAlgoCount,
                                                                 &returned, perf_results.data()),
                          "\n", dump(args));
    } else {
      Workspace ws(measurement_workspace_size(args));
      // Raises an error while a CUDA graph is being captured, since timing runs cannot be recorded
      // into a graph.
      at::cuda::errorIfCapturingCudnnBenchmark("cudnnFind");
      ZOLVANE_CUDNN_CHECK(cudnnFindConvolutionForwardAlgorithmEx(
                              args.handle, args.idesc.desc(), args.input.const_data_ptr(), args.wdesc.desc(),
                              args.weight.const_data_ptr(), args.cdesc.desc(), args.odesc.desc(),
                              args.output.data_ptr(), kFwdAlgoCount, &returned, perf_results.data(), ws.data,
                              ws.size),
                          "\n", dump(args));
      // Measuring used much memory: hand the allocator's free blocks back.
      c10::cuda::CUDACachingAllocator::emptyCache();
    }
    std::vector<Perf> valid;
    for (int i = 0; i < returned; ++i) {
      const Perf& perf = perf_results[i];
      // Only the first returned entries are meaningful, and an entry can still carry a failure
      // status. Under the deterministic flag, entries not marked deterministic go too. Three
      // results with one failed and one nondeterministic leave one; if none is left the check
      // below throws.
      if (perf.status == CUDNN_STATUS_SUCCESS &&
          (!args.params.deterministic || perf.determinism == CUDNN_DETERMINISTIC)) {
        valid.push_back(perf);
      }
    }
    TORCH_CHECK(!valid.empty(), "no valid convolution algorithms available in CuDNN");
    return valid;
  }
};

// Builds by hand the single record a search would have produced, without asking cuDNN to choose.
// The math type follows the same rule as ConvolutionDescriptor::set, so the workspace size queried
// here matches the configuration that later runs.
std::vector<Perf> onlyDefaultAlgorithm(const ConvolutionArgs& args) {
  Perf perf;
  std::memset(&perf, 0, sizeof(perf));
  perf.algo = algorithm_search::DEFAULT_ALGO;
  perf.status = CUDNN_STATUS_SUCCESS;
  const auto dataType = args.params.dataType;
  if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_BFLOAT16) {
    perf.mathType = CUDNN_TENSOR_OP_MATH;
  } else if (dataType == CUDNN_DATA_FLOAT && !args.params.allow_tf32) {
    // The run asserts this math type for float when TF32 is not allowed, so the two must stay in
    // step.
    perf.mathType = CUDNN_FMA_MATH;
  } else {
    perf.mathType = CUDNN_DEFAULT_MATH;
  }
  algorithm_search::getWorkspaceSize(args, perf.algo, &perf.memory);
  return {perf};
}

struct AlgoIterator {
  ConvolutionArgs& args;
  bool benchmark;

  AlgoIterator(ConvolutionArgs& args, bool benchmark) : args(args), benchmark(benchmark) {}

  template <typename Fn>
  void try_all(Fn&& f) {
    // Determinism without benchmarking settles on the one default algorithm. Determinism with
    // benchmarking still measures, and findAlgorithms then drops the nondeterministic results.
    const bool only_default = args.params.deterministic && !benchmark;
    legacy::try_all_algorithms(
        algorithm_search::cache(), args.params, only_default,
        [&]() { return only_default ? onlyDefaultAlgorithm(args) : algorithm_search::findAlgorithms(args, benchmark); },
        std::forward<Fn>(f));
  }
};

bool is_tensor_op_math(cudnnMathType_t math) {
  return math == CUDNN_TENSOR_OP_MATH || math == CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION;
}

}  // namespace

void raw_cudnn_convolution_add_act_out_v7(const at::Tensor& output, const at::Tensor& input,
                                          const at::Tensor& weight, const at::Tensor& bias, const at::Tensor& z,
                                          float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                                          at::IntArrayRef dilation, int64_t groups, bool benchmark,
                                          bool deterministic, bool allow_tf32,
                                          cudnnActivationMode_t activation_mode, bool with_bias) {
  // Makes the input's device current until return. It has to come first, because the cuDNN handle
  // and the free-block query both refer to the current device.
  c10::cuda::CUDAGuard device_guard(input.device());
  // One layout is chosen from input and weight and applied to all tensor descriptors, so that z
  // and output are described in the same order as the convolution's own operands.
  const auto memory_format = at::native::cudnn_conv_suggest_memory_format(input, weight);
  const cudnnDataType_t dataType = getCudnnDataType(input);

  ConvolutionArgs args{input, output, weight};
  setConvolutionParams(&args.params, input, weight, padding, stride, dilation, groups, deterministic, allow_tf32,
                       memory_format);
  args.handle = at::native::getCudnnHandle();
  args.idesc.set(input, memory_format);
  args.wdesc.set(weight, memory_format, 0);
  args.odesc.set(output, memory_format);
  // Reads the arrays that setConvolutionParams has filled, so it must follow that call. The
  // spatial rank leaves out batch and channel: a 4-D input gives 2.
  args.cdesc.set(dataType, static_cast<int>(input.dim() - 2), args.params.padding, args.params.stride,
                 args.params.dilation, static_cast<int>(args.params.groups), args.params.allow_tf32);
  args.zdesc.set(z, memory_format);
  // Describes the bias as one value per channel, padded with trailing ones to the output's rank.
  // For 64 channels and a 4-D output, {64} becomes {1, 64} and then {1, 64, 1, 1}, which
  // broadcasts over batch and space. The expand is only a view, so the data pointer of bias itself
  // remains valid for this descriptor.
  args.bdesc.set(bias.expand({1, bias.size(0)}), memory_format, output.dim());
  args.adesc.set(activation_mode);

  // Performs the whole computation with one candidate algorithm. It captures by reference and is
  // used only within this call.
  auto run = [&](const Perf& perf) {
    // Freed when the lambda returns, possibly before the GPU has finished. The caching allocator
    // allows this because it reuses the block in stream order.
    auto workspace = allocate_workspace(perf.memory);
    void* workspace_ptr = perf.memory > 0 ? workspace.get() : nullptr;
    if (dataType == CUDNN_DATA_FLOAT) {
      TORCH_INTERNAL_ASSERT(args.params.allow_tf32 || perf.mathType == CUDNN_FMA_MATH,
                            "float32 convolution without TF32 needs CUDNN_FMA_MATH, got math type ",
                            static_cast<int>(perf.mathType));
    }
    // The candidate's workspace size and ranking hold for its own math type, so the descriptor
    // must be switched to it before running.
    ZOLVANE_CUDNN_CHECK(cudnnSetConvolutionMathType(args.cdesc.mut_desc(), perf.mathType), "\n", dump(args));

    Constant one(dataType, 1);
    Constant alpha_(dataType, alpha);
    // Fusion needs tensor-core math and either a real activation or the precomputed GEMM
    // algorithm. A half ReLU convolution is fused with any algorithm, a half identity one only
    // with IMPLICIT_PRECOMP_GEMM, and a float one under FMA math takes the separate steps.
    if (is_tensor_op_math(perf.mathType) &&
        (activation_mode != CUDNN_ACTIVATION_IDENTITY || perf.algo == CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM)) {
      ZOLVANE_CUDNN_CHECK(cudnnConvolutionBiasActivationForward(
                              args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(),
                              weight.const_data_ptr(), args.cdesc.desc(), perf.algo, workspace_ptr, perf.memory,
                              &alpha_, args.zdesc.desc(), z.const_data_ptr(), args.bdesc.desc(),
                              bias.const_data_ptr(), args.adesc.desc(), args.odesc.desc(), output.data_ptr()),
                          "\n", dump(args), "cudnnConvolutionBiasActivationForward: ", static_cast<int>(perf.algo),
                          "\n");
      return;
    }
    // As the factor on the old output, zero makes the convolution overwrite it, so the
    // preallocated memory may hold anything.
    Constant zero(dataType, 0);
    ZOLVANE_CUDNN_CHECK(cudnnConvolutionForward(args.handle, &one, args.idesc.desc(), input.const_data_ptr(),
                                                args.wdesc.desc(), weight.const_data_ptr(), args.cdesc.desc(),
                                                perf.algo, workspace_ptr, perf.memory, &zero, args.odesc.desc(),
                                                output.data_ptr()),
                        "\n", dump(args), "cudnnConvolutionForward: ", static_cast<int>(perf.algo), "\n");
    if (with_bias) {
      ZOLVANE_CUDNN_CHECK(cudnnAddTensor(args.handle, &one, args.bdesc.desc(), bias.const_data_ptr(), &one,
                                         args.odesc.desc(), output.data_ptr()));
    }
    // With a factor of zero, z is not read on this path.
    if (alpha != 0.0f) {
      ZOLVANE_CUDNN_CHECK(cudnnAddTensor(args.handle, &alpha_, args.zdesc.desc(), z.const_data_ptr(), &one,
                                         args.odesc.desc(), output.data_ptr()));
    }
    // Has to come last, since it applies to the complete sum. With a convolution value of -6, bias
    // 1, z 3 and alpha 0.5 the sum is -3.5, and ReLU then gives 0. It works in place on output.
    // Identity is skipped because cudnnActivationForward does not accept that mode.
    if (activation_mode != CUDNN_ACTIVATION_IDENTITY) {
      ZOLVANE_CUDNN_CHECK(cudnnActivationForward(args.handle, args.adesc.desc(), &one, args.odesc.desc(),
                                                 output.const_data_ptr(), &zero, args.odesc.desc(),
                                                 output.data_ptr()));
    }
  };

  AlgoIterator(args, benchmark).try_all(run);
}

}  // namespace zolvane::cuda::cudnn
