// Fused convolution through cuDNN's graph API: one operation graph
// y = act(conv(x, w) + alpha * z + b), executed with a plan looked up in a
// per-thread LRU cache or found by heuristics (GET) or measurement (FIND).
// Also the dispatcher that picks this path or the legacy one.
#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Descriptors.h>
#include <ATen/cudnn/Handle.h>
#include <ATen/native/ConvUtils.h>
#include <c10/core/DeviceGuard.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAFunctions.h>

#include <cudnn_frontend.h>
#include <cudnn_frontend_find_plan.h>
#include <cudnn_frontend_get_plan.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_engine_filter.h"
#include "cuda/cudnn_fused_key.h"
#include "cuda/cudnn_plan_cache.h"
#include "cuda/cudnn_utils.h"

namespace zolvane::cuda::cudnn {

namespace {

// The cast comes before the shift because shifting a 32-bit int by 40 would overflow. The value is
// 1 TiB, and generate_and_filter_plans raises an out-of-memory error when the largest workspace it
// kept reaches it.
constexpr int64_t kMaxWorkspaceBytes = int64_t{1} << 40;
// Stands in for a configured limit of 0 in get_plans_from_find_fused, so that 0 means "time up to
// 10000 plans" and not "time none".
constexpr int64_t kDefaultBenchmarkLimit = 10000;
// Sizes kUids and both data_ptrs arrays. A tensor added to the graph needs this count, an id and a
// pointer in the same position in each of those arrays.
constexpr int kNumVariantTensors = 5;
// Real tensors of the graph; the variant pack lists them in this order.
constexpr int64_t kUids[kNumVariantTensors] = {'x', 'y', 'w', 'z', 'b'};
// Virtual intermediates: convolution result, after adding z, after the bias.
constexpr int64_t kConvId = 'C';
// The ids are plain character codes, so the virtual 'B' (66) and the real bias tensor 'b' (98) are
// different tensors to cuDNN. Every id within one graph has to stay distinct.
constexpr int64_t kAddId = 'A';
constexpr int64_t kBiasId = 'B';

// Being thread-local, the cache needs no lock in this code, but a plan found on one thread is
// unknown to the others: each thread pays for its own first search per key.
thread_local BenchmarkCache<cudnn_frontend::ExecutionPlan, CacheKeyFusedWrapper> benchmark_cache_fused;

// Describes a tensor from the sizes and strides of t, while id, data type and virtual flag come
// from the caller. That lets build_opgraph_fused use y as the shape template for intermediates
// that have another type and no memory of their own.
cudnn_frontend::Tensor getTensorDescriptorWithTypeVirtual(const at::Tensor& t, int64_t id, uint8_t alignment,
                                                          cudnnDataType_t dataType, at::MemoryFormat memory_format,
                                                          bool _virtual) {
  // Sizes and strides are copied because the strides get rewritten below. For a packed 8x1x32x32
  // tensor the channel stride becomes 1024 in the plain layout and 1 in channels-last, so equal
  // shapes give equal descriptors whatever stride t happened to carry there.
  auto sizes = t.sizes().vec();
  auto strides = t.strides().vec();
  const bool channels_last =
      memory_format == at::MemoryFormat::ChannelsLast || memory_format == at::MemoryFormat::ChannelsLast3d;
  // Size-1 dimensions get the stride of a packed layout; t keeps its own.
  at::native::fixSizeOneDimStride<int64_t>(static_cast<int>(sizes.size()), sizes.data(), strides.data(),
                                           channels_last);
  return cudnn_frontend::TensorBuilder()
      .setDim(static_cast<int64_t>(sizes.size()), sizes.data())
      .setStrides(static_cast<int64_t>(strides.size()), strides.data())
      .setId(id)
      .setAlignment(alignment)
      .setDataType(dataType)
      .setVirtual(_virtual)
      .build();
}

// Shorthand for tensors backed by memory: the type is taken from t itself and the virtual flag is
// off, so the id must also appear in kUids for a pointer to be bound to it.
cudnn_frontend::Tensor getTensorDescriptor(const at::Tensor& t, int64_t id, uint8_t alignment,
                                           at::MemoryFormat memory_format) {
  return getTensorDescriptorWithTypeVirtual(t, id, alignment, getCudnnDataType(t), memory_format, false);
}

// 2-D half convolutions compute in half; 3-D half and every bfloat16 in float.
cudnnDataType_t convComputeType(cudnnDataType_t dataType, size_t spatial_dims, c10::ScalarType scalar_type) {
  if (scalar_type == at::kBFloat16 || (scalar_type == at::kHalf && spatial_dims > 2)) {
    return CUDNN_DATA_FLOAT;
  }
  return dataType;
}

cudnn_frontend::ConvDesc_v8 getConvDescriptor(cudnnDataType_t dataType, at::IntArrayRef padding,
                                              at::IntArrayRef stride, at::IntArrayRef dilation,
                                              c10::ScalarType scalar_type) {
  // The length of stride sets the number of spatial dimensions, and the builder reads that many
  // entries from padding and dilation too, so all three must be equally long. Padding is
  // symmetric: the same values go before and after, so padding 1 adds two elements per dimension.
  const auto n = static_cast<int64_t>(stride.size());
  return cudnn_frontend::ConvDescBuilder()
      .setComputeType(convComputeType(dataType, stride.size(), scalar_type))
      .setMathMode(CUDNN_CROSS_CORRELATION)
      .setSpatialDimCount(n)
      .setSpatialStride(n, stride.data())
      .setPrePadding(n, padding.data())
      .setPostPadding(n, padding.data())
      .setDilation(n, dilation.data())
      .build();
}

cudnn_frontend::PointWiseDesc_v8 pointwiseDescriptor(cudnnPointwiseMode_t mode, cudnnDataType_t precision) {
  return cudnn_frontend::PointWiseDescBuilder().setMode(mode).setMathPrecision(precision).build();
}

// Chains the operations by passing each one's output tensor as the next one's input, so only the
// last writes to real memory. With a convolution result of 2, alpha 0.5, z = 4, b = 1 and ReLU,
// the values run C = 2, A = 4, B = 5, y = 5. There is no groups argument because cuDNN derives the
// group count from the channels of x and w: 64 input channels against 32 per filter means 2
// groups.
cudnn_frontend::OperationGraph_v8 build_opgraph_fused(cudnnHandle_t handle, const at::Tensor& x, const at::Tensor& y,
                                                      const at::Tensor& w, const at::Tensor& z, const at::Tensor& b,
                                                      float alpha, const CacheKeyFusedWrapper& key,
                                                      at::IntArrayRef padding, at::IntArrayRef stride,
                                                      at::IntArrayRef dilation, cudnnPointwiseMode_t activation_mode,
                                                      bool with_bias) {
  const auto& params = key.pod.params;
  // One memory format, taken from the key, is applied to every tensor in the graph, so x, w, y, z
  // and b are all described with the same layout rule.
  const auto memory_format = params.memory_format;
  auto convDesc = getConvDescriptor(params.dataType, padding, stride, dilation, x.scalar_type());
  const cudnnDataType_t conv_precision = convComputeType(params.dataType, stride.size(), x.scalar_type());
  // The additions and the activation compute in float even when the convolution runs in half, so
  // intermediates A and B are declared float as well.
  const cudnnDataType_t precision = CUDNN_DATA_FLOAT;
  // Type of the virtual convolution result only; the real y keeps its own type. A bfloat16
  // convolution therefore hands float values on, and rounding to bfloat16 happens when the last
  // operation stores into y.
  const cudnnDataType_t y_precision = conv_precision == CUDNN_DATA_HALF ? CUDNN_DATA_HALF : CUDNN_DATA_FLOAT;

  auto addDesc = pointwiseDescriptor(CUDNN_POINTWISE_ADD, precision);
  auto addBiasDesc = pointwiseDescriptor(CUDNN_POINTWISE_ADD, precision);
  auto actDesc = pointwiseDescriptor(activation_mode, precision);

  const float alpha1 = 1.0f;
  const float alpha2 = alpha;
  // Without a bias the factor 0 cancels b while the graph keeps the same inputs. The caller must
  // still supply a b of valid shape, because its descriptor is built and its pointer bound either
  // way.
  const float alpha3 = with_bias ? 1.0f : 0.0f;
  // Identity means no fourth operation. The bias addition then has to target the real 'y' itself,
  // otherwise nothing in the graph would write the output that the variant pack binds.
  const bool has_activation = activation_mode != CUDNN_POINTWISE_IDENTITY;

  auto conv_op = cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR)
                     .setxDesc(getTensorDescriptor(x, 'x', key.pod.x_alignment, memory_format))
                     .setwDesc(getTensorDescriptor(w, 'w', key.pod.w_alignment, memory_format))
                     .setyDesc(getTensorDescriptorWithTypeVirtual(y, kConvId, key.pod.y_alignment, y_precision,
                                                                  memory_format, true))
                     .setcDesc(convDesc)
                     .setAlpha(alpha1)
                     .setBeta(0.0f)
                     .build();
  // A = C + alpha * z: z is always bound, its factor neutralises it.
  auto add_op = cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                    .setxDesc(conv_op.getOutputTensor())
                    .setbDesc(getTensorDescriptor(z, 'z', key.pod.z_alignment, memory_format))
                    .setyDesc(getTensorDescriptorWithTypeVirtual(y, kAddId, key.pod.y_alignment, precision,
                                                                 memory_format, true))
                    .setpwDesc(addDesc)
                    .setAlpha(alpha1)
                    .setAlpha2(alpha2)
                    .build();
  // B = A + b, written to y directly when there is no activation.
  auto bias_y = has_activation ? getTensorDescriptorWithTypeVirtual(y, kBiasId, key.pod.y_alignment, precision,
                                                                    memory_format, true)
                               : getTensorDescriptor(y, 'y', key.pod.y_alignment, memory_format);
  // b has size 1 in every dimension but the channels, so this addition broadcasts it over batch
  // and spatial positions.
  auto add_bias_op = cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                         .setxDesc(add_op.getOutputTensor())
                         .setbDesc(getTensorDescriptor(b, 'b', key.pod.b_alignment, memory_format))
                         .setyDesc(bias_y)
                         .setpwDesc(addBiasDesc)
                         .setAlpha(alpha1)
                         .setAlpha2(alpha3)
                         .build();

  // The vector holds bare pointers to local operations, so each must outlive the build call below.
  // This is why act_op is declared outside the if block: declared inside, it would be destroyed
  // before the graph is built.
  std::vector<const cudnn_frontend::Operation*> ops = {&conv_op, &add_op, &add_bias_op};
  std::optional<cudnn_frontend::Operation> act_op;
  if (has_activation) {
    act_op.emplace(cudnn_frontend::OperationBuilder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR)
                       .setxDesc(add_bias_op.getOutputTensor())
                       .setyDesc(getTensorDescriptor(y, 'y', key.pod.y_alignment, memory_format))
                       .setpwDesc(actDesc)
                       .build());
    ops.push_back(&*act_op);
  }
  return cudnn_frontend::OperationGraphBuilder()
      .setHandle(handle)
      .setOperationGraph(static_cast<int64_t>(ops.size()), ops.data())
      .build();
}

// Adapts the shared filter to the frontend's config type. hasNumericalNote takes the note as a
// template argument, which must be known at compile time, so the switch turns the runtime value
// into one of three fixed calls. Any other note is reported as absent; a filter rule that relies
// on a new note needs a case here.
void filterEngineConfigs(cudnn_frontend::EngineConfigList& from, cudnn_frontend::EngineConfigList& to,
                         bool deterministic, bool allow_tf32, c10::ScalarType scalar_type) {
  cudnn::filterEngineConfigs(
      from, to, deterministic, allow_tf32, scalar_type,
      [](const cudnn_frontend::ManagedOpaqueDescriptor& config, cudnnBackendNumericalNote_t note) {
        auto raw = config->get_backend_descriptor();
        switch (note) {
          case CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC:
            return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC>(raw);
          case CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS:
            return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS>(raw);
          case CUDNN_NUMERICAL_NOTE_TENSOR_CORE:
            return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_TENSOR_CORE>(raw);
          default:
            return false;
        }
      });
}

// Returns the functions that will list candidate engines, in the order the generator should ask
// them. With heuristic off, the fallback list is the only source, whatever the fallback flag says;
// with both on, heuristics come first.
std::vector<cudnn_frontend::GeneratorSource> get_generator_sources(const cudnnBackendDescriptorType_t& desc,
                                                                   const at::Tensor& x, bool deterministic,
                                                                   bool allow_tf32, cudnnBackendHeurMode_t heur_mode,
                                                                   bool heuristic, bool fallback) {
  const auto scalar_type = x.scalar_type();
  // Both lambdas are stored and run after this function has returned, so they capture by value.
  // Capturing by reference would leave them reading dead locals such as scalar_type.
  cudnn_frontend::GeneratorSource heurgen_method = [=](cudnn_frontend::OperationGraph& opGraph) {
    auto heuristics =
        cudnn_frontend::EngineHeuristicsBuilder().setOperationGraph(opGraph).setHeurMode(heur_mode).build();
    // Passing the full count asks for every ranked config; the filter then removes those that the
    // determinism and TF32 settings rule out.
    auto& engine_configs = heuristics.getEngineConfig(heuristics.getEngineConfigCount());
    cudnn_frontend::EngineConfigList filtered_configs;
    filterEngineConfigs(engine_configs, filtered_configs, deterministic, allow_tf32, scalar_type);
    return filtered_configs;
  };
  cudnn_frontend::GeneratorSource fallback_method = [=](cudnn_frontend::OperationGraph& opGraph) {
    auto fallback_list =
        cudnn_frontend::EngineFallbackListBuilder().setOperationGraph(opGraph).setOperation(desc).build();
    auto& fallback_configs = fallback_list.getFallbackList();
    cudnn_frontend::EngineConfigList filtered_configs;
    filterEngineConfigs(fallback_configs, filtered_configs, deterministic, allow_tf32, scalar_type);
    return filtered_configs;
  };
  if (!heuristic) {
    return {fallback_method};
  }
  if (fallback) {
    return {heurgen_method, fallback_method};
  }
  return {heurgen_method};
}

// Reports the largest block the caching allocator says is available on the current device, so the
// caller must already have switched to the device of the tensors. get_plans_from_find_fused does
// so with its DeviceGuard before planning.
int64_t get_available_workspace() {
  c10::DeviceIndex device = 0;
  C10_CUDA_CHECK(c10::cuda::GetDevice(&device));
  size_t max_block_size = 0;
  c10::cuda::CUDACachingAllocator::cacheInfo(device, &max_block_size);
  return static_cast<int64_t>(max_block_size);
}

// True means the plan is listed in the errata for this setup and must not be used. Without an
// errata file no plan is rejected. The always-true callback adds no condition of its own, so a
// match in the file is enough.
bool plan_errata_exception(cudnnHandle_t handle, const std::string& executionPlanTag) {
  static nlohmann::json errata_json_handle;
  // An empty path makes the frontend read CUDNN_ERRATA_JSON_FILE; read once.
  static const bool has_json = cudnn_frontend::load_from_config(errata_json_handle, "");
  if (!has_json) {
    return false;
  }
  return cudnn_frontend::check_errata(errata_json_handle, executionPlanTag, handle, []() { return true; });
}

// Pairs data_ptrs[i] with kUids[i] purely by position. The pointers are untyped, so swapping two
// of them compiles and makes cuDNN read or write the wrong tensor.
cudnn_frontend::VariantPack buildVariantPack(void* workspace, void** data_ptrs) {
  return cudnn_frontend::VariantPackBuilder()
      .setWorkspacePointer(workspace)
      .setDataPointers(kNumVariantTensors, data_ptrs)
      .setUids(kNumVariantTensors, kUids)
      .build();
}

// Executes one plan on the given tensors. It throws on failure, which the try functions rely on to
// move to the next candidate.
void run_conv_plan_fused(cudnnHandle_t handle, const at::Tensor& x, const at::Tensor& y, const at::Tensor& w,
                         const at::Tensor& z, const at::Tensor& b, const cudnn_frontend::ExecutionPlan& plan) {
  c10::DeviceGuard device_guard(x.device());
  const auto workspace_size = plan.getWorkspaceSize();
  // The block returns to the caching allocator when this function ends, possibly before the GPU
  // has finished. That works because the allocator hands it out again in stream order.
  auto workspace_ptr = c10::cuda::CUDACachingAllocator::get()->allocate(workspace_size);
  void* data_ptrs[kNumVariantTensors] = {x.data_ptr(), y.data_ptr(), w.data_ptr(), z.data_ptr(), b.data_ptr()};
  auto variantPack = buildVariantPack(workspace_size ? workspace_ptr.get() : nullptr, data_ptrs);
  AT_CUDNN_CHECK(cudnnBackendExecute(handle, plan.get_raw_desc(), variantPack.get_raw_desc()));
}

// Builds the graph, passes its tag back through opgraph_tag and returns the filtered configs
// without building any plan. The sources are exclusive: fallback false asks only the heuristics,
// fallback true only the fallback list, where the heuristic mode no longer matters.
cudnn_frontend::EngineConfigList get_configs_from_heuristics_fused(
    cudnnHandle_t handle, std::string& opgraph_tag, const at::Tensor& x, const at::Tensor& y, const at::Tensor& w,
    const at::Tensor& z, const at::Tensor& b, float alpha, const CacheKeyFusedWrapper& key, at::IntArrayRef padding,
    at::IntArrayRef stride, at::IntArrayRef dilation, bool deterministic, bool allow_tf32, bool fallback,
    cudnnPointwiseMode_t activation_mode, bool with_bias) {
  auto opGraph = build_opgraph_fused(handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode,
                                     with_bias);
  opgraph_tag = opGraph.getTag();
  const auto heuristic_mode = at::native::cudnnv8_use_heur_mode_b() ? CUDNN_HEUR_MODE_B : CUDNN_HEUR_MODE_INSTANT;
  auto sources = get_generator_sources(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic,
                                       allow_tf32, heuristic_mode, !fallback, fallback);
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());
  return generator.generate_engine_config(opGraph);
}

bool try_configs_fused(cudnn_frontend::EngineConfigList& configs, const std::string& opgraph_tag,
                       const CacheKeyFusedWrapper& key, cudnnHandle_t handle, const at::Tensor& x,
                       const at::Tensor& y, const at::Tensor& w, const at::Tensor& z, const at::Tensor& b) {
  for (auto& config : configs) {
    // Building and running share one try block, so a config that fails at either step just yields
    // to the next. After an out-of-memory error the pending CUDA error is cleared, so that a later
    // check doesn't report it again. Other exception types still reach the caller.
    try {
      auto plan = cudnn_frontend::ExecutionPlanBuilder().setHandle(handle).setEngineConfig(config, opgraph_tag).build();
      if (plan_errata_exception(handle, plan.getTag())) {
        continue;
      }
      run_conv_plan_fused(handle, x, y, w, z, b, plan);
      // Stored only after a successful run, so a config that failed to build or execute never
      // enters the cache. That run has also already produced the caller's output.
      benchmark_cache_fused.update(key, plan);
      return true;
    } catch (const cudnn_frontend::cudnnException&) {
    } catch (const c10::OutOfMemoryError&) {
      (void)cudaGetLastError();
    } catch (const c10::CuDNNError&) {
    }
  }
  return false;
}

void generate_and_filter_plans(cudnnHandle_t handle, cudnn_frontend::OperationGraph& opGraph,
                               cudnn_frontend::EngineConfigGenerator& generator, [[maybe_unused]] const at::Tensor& x,
                               cudnn_frontend::executionPlans_t& valid_plans, c10::DataPtr& workspace_ptr) {
  // For cudnnGetPlan a true result means "drop this plan", which matches the meaning of
  // plan_errata_exception, so no negation is needed.
  auto initial_predicate_function = [&](const cudnn_frontend::ExecutionPlan& plan) -> bool {
    return plan_errata_exception(handle, plan.getTag());
  };
  auto plans = generator.cudnnGetPlan(handle, opGraph, initial_predicate_function);
  // Plans whose workspace exceeds the largest available block are left out before timing. The
  // largest need among the rest sizes one buffer that all timed plans share.
  const int64_t max_block_size = get_available_workspace();
  int64_t max_workspace_size = 0;
  for (auto& plan : plans) {
    const int64_t curr_workspace_size = plan.getWorkspaceSize();
    if (curr_workspace_size <= max_block_size) {
      max_workspace_size = std::max(max_workspace_size, curr_workspace_size);
      valid_plans.emplace_back(std::move(plan));
    }
  }
  TORCH_CHECK_WITH(OutOfMemoryError, max_workspace_size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
  bool remove_invalid = false;
  // Halves the request until an allocation succeeds. If plans need 6, 3 and 1 GiB and 6 fails but
  // 3 succeeds, the 6 GiB plan is dropped below. When no plan needs workspace the loop is skipped
  // and workspace_ptr stays empty; when halving reaches 0, only plans without workspace survive.
  while (max_workspace_size) {
    try {
      workspace_ptr = c10::cuda::CUDACachingAllocator::get()->allocate(max_workspace_size);
      break;
    } catch (const c10::OutOfMemoryError&) {
      max_workspace_size /= 2;
      (void)cudaGetLastError();
      remove_invalid = true;
    }
  }
  if (remove_invalid) {
    cudnn_frontend::executionPlans_t new_valid_plans;
    for (auto& plan : valid_plans) {
      if (plan.getWorkspaceSize() <= max_workspace_size) {
        new_valid_plans.emplace_back(std::move(plan));
      }
    }
    valid_plans = std::move(new_valid_plans);
  }
}

// Measures candidates and returns them fastest first. Timing executes on the caller's real
// tensors, so y is overwritten along the way; the result that counts comes from the later run in
// try_plans_fused.
cudnn_frontend::executionPlans_t get_plans_from_find_fused(
    cudnnHandle_t handle, const at::Tensor& x, const at::Tensor& y, const at::Tensor& w, const at::Tensor& z,
    const at::Tensor& b, float alpha, const CacheKeyFusedWrapper& key, at::IntArrayRef padding, at::IntArrayRef stride,
    at::IntArrayRef dilation, bool deterministic, bool allow_tf32, cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  auto opGraph = build_opgraph_fused(handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode,
                                     with_bias);
  void* data_ptrs[kNumVariantTensors] = {x.data_ptr(), y.data_ptr(), w.data_ptr(), z.data_ptr(), b.data_ptr()};
  // FIND always asks the instant heuristics, then the fallback list.
  auto sources = get_generator_sources(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic,
                                       allow_tf32, CUDNN_HEUR_MODE_INSTANT, true, true);
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());

  c10::DeviceGuard device_guard(x.device());
  cudnn_frontend::executionPlans_t valid_plans;
  // Owns the shared workspace until this function returns, which keeps it alive through the timing
  // below. The variant pack holds only the bare pointer.
  c10::DataPtr workspace_ptr;
  generate_and_filter_plans(handle, opGraph, generator, x, valid_plans, workspace_ptr);
  auto variantPack = buildVariantPack(workspace_ptr ? workspace_ptr.get() : nullptr, data_ptrs);

  int64_t benchmark_limit = at::globalContext().benchmarkLimitCuDNN();
  if (benchmark_limit == 0) {
    benchmark_limit = kDefaultBenchmarkLimit;
  }
  auto plans = cudnn_frontend::time_sorted_plan<cudnn_frontend::CudnnFindSamplingTechnique::CUDNN_FIND_SAMPLE_ONCE>(
      handle, std::move(valid_plans), variantPack, static_cast<uint64_t>(benchmark_limit));
  cudnn_frontend::executionPlans_t sorted_plans;
  for (auto& plan : plans) {
    sorted_plans.emplace_back(std::move(plan));
  }
  return sorted_plans;
}

// Unlike try_configs_fused, it receives finished plans that already passed the errata check, and
// it raises an error instead of returning false, as there is no further source to try. An empty
// list ends in that error too.
void try_plans_fused(cudnn_frontend::executionPlans_t& plans, const CacheKeyFusedWrapper& key, cudnnHandle_t handle,
                     const at::Tensor& x, const at::Tensor& y, const at::Tensor& w, const at::Tensor& z,
                     const at::Tensor& b) {
  for (auto& plan : plans) {
    try {
      run_conv_plan_fused(handle, x, y, w, z, b, plan);
      benchmark_cache_fused.update(key, plan);
      return;
    } catch (const cudnn_frontend::cudnnException&) {
    } catch (const c10::OutOfMemoryError&) {
      (void)cudaGetLastError();
    } catch (const c10::CuDNNError&) {
    }
  }
  TORCH_CHECK(false, "FIND was unable to find an engine to execute this computation");
}

// Order of work: cached plan, then GET or FIND. Argument order needs care: stride precedes padding
// here, but the key and the graph helpers take padding first, and the key takes y before x. The
// types match, so the compiler won't catch a swap.
void run_fused_conv(const at::Tensor& x, const at::Tensor& y, const at::Tensor& w, const at::Tensor& z,
                    const at::Tensor& b, float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                    at::IntArrayRef dilation, int64_t groups, bool benchmark, bool deterministic, bool allow_tf32,
                    cudnnPointwiseMode_t activation_mode, bool with_bias) {
  cudnnHandle_t handle = at::native::getCudnnHandle();
  // alpha, the activation and with_bias belong in the key because they are fixed into the graph
  // when a plan is built; reusing a plan for another alpha would scale z wrongly.
  CacheKeyFusedWrapper key(y, x, w, z, b, alpha, padding, stride, dilation, groups, deterministic, allow_tf32,
                           activation_mode, with_bias);
  if (run_cached_plan(benchmark_cache_fused, key, [&](const cudnn_frontend::ExecutionPlan& plan) {
        run_conv_plan_fused(handle, x, y, w, z, b, plan);
      })) {
    return;
  }
  // This block either returns or throws, so the FIND code below runs only when benchmarking is on.
  if (!benchmark) {
    std::string opgraph_tag;
    // The fallback list is consulted only after every heuristic config has failed. Each pass
    // rebuilds the graph and refreshes opgraph_tag.
    for (const bool fallback : {false, true}) {
      auto configs = get_configs_from_heuristics_fused(handle, opgraph_tag, x, y, w, z, b, alpha, key, padding,
                                                       stride, dilation, deterministic, allow_tf32, fallback,
                                                       activation_mode, with_bias);
      if (try_configs_fused(configs, opgraph_tag, key, handle, x, y, w, z, b)) {
        return;
      }
    }
    TORCH_CHECK(false, "GET was unable to find an engine to execute this computation");
  }
  auto plans = get_plans_from_find_fused(handle, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic,
                                         allow_tf32, activation_mode, with_bias);
  // Ascending by measured time, so try_plans_fused starts with the fastest. Inside the lambda, b
  // is a plan and hides the bias tensor.
  std::sort(plans.begin(), plans.end(), [](const cudnn_frontend::ExecutionPlan& a, const cudnn_frontend::ExecutionPlan& b) {
    return a.getExecutionTime() < b.getExecutionTime();
  });
  try_plans_fused(plans, key, handle, x, y, w, z, b);
}

}  // namespace

void raw_cudnn_convolution_add_act_out(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                                       const at::Tensor& bias, const at::Tensor& z, float alpha,
                                       at::IntArrayRef stride, at::IntArrayRef padding, at::IntArrayRef dilation,
                                       int64_t groups, bool benchmark, bool deterministic, bool allow_tf32,
                                       cudnnActivationMode_t activation_mode, bool with_bias) {
  // An empty output leaves nothing to compute, so neither path is entered.
  if (output.numel() == 0) {
    return;
  }
  if (!at::native::cudnnv8_enabled_check_debug()) {
    raw_cudnn_convolution_add_act_out_v7(output, input, weight, bias, z, alpha, stride, padding, dilation, groups,
                                         benchmark, deterministic, allow_tf32, activation_mode, with_bias);
    return;
  }
  // Reshapes the bias so that it lines up with the channel dimension: 64 values become 1x64x1x1
  // for 4-D input and 1x64x1x1x1 otherwise. This reads bias even when with_bias is false, so it
  // must be a defined tensor.
  const int64_t n = bias.numel();
  const auto b = input.dim() == 4 ? bias.view({1, n, 1, 1}) : bias.view({1, n, 1, 1, 1});
  const auto pointwise_mode = getCudnnPointwiseMode(activation_mode);
  // The order changes here: this function takes output first and bias before z, while
  // run_fused_conv expects input, output, weight, z, b.
  run_fused_conv(input, output, weight, z, b, alpha, stride, padding, dilation, groups, benchmark, deterministic,
                 allow_tf32, pointwise_mode, with_bias);
}

}  // namespace zolvane::cuda::cudnn
