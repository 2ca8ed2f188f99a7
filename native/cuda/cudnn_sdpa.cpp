// cuDNN attention with its eligibility checks and the standard-attention fallback.

#include "cuda/cudnn_sdpa.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/core/grad_mode.h>
#include <ATen/ops/scaled_dot_product_attention.h>
#include <c10/util/CallOnce.h>
#include <torch/library.h>

#include <cudnn.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "common/attention_operands.h"
#include "common/operand_checks.h"
#include "common/result_layout.h"
#include "common/states.h"
#include "common/torch_compat.h"

namespace zolvane::cuda {
namespace detail {
namespace {

using Check = bool (*)(const sdp_params&, const CudnnAttentionEnvironment&, bool);

// Compares the device type only, so two tensors on different CUDA devices both pass here. The
// environment parameter is left unnamed because this check runs before that record is filled in:
// can_use_cudnn_attention passes an empty one.
bool check_all_tensors_on_device(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  const auto on_cuda = [](const at::Tensor& t) { return t.device().type() == c10::DeviceType::CUDA; };
  if (!on_cuda(params.query) || !on_cuda(params.key) || !on_cuda(params.value)) {
    if (debug) {
      TORCH_WARN("All tensors need to be on cuda device. Got query on device: ", params.query.device(),
                 ", key on device: ", params.key.device(), ", value on device: ", params.value.device());
    }
    return false;
  }
  return true;
}

bool check_cudnn_hardware_support(const sdp_params&, const CudnnAttentionEnvironment& env, bool debug) {
  using sm80 = utils::SMVersion<8, 0>;
  using sm10240 = utils::SMVersion<1024, 0>;
  if (!utils::check_sm_version<sm80, sm10240>(env.sm_major, env.sm_minor)) {
    if (debug) {
      TORCH_WARN("cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. Attempting to run on a sm ",
                 env.sm_major, ".", env.sm_minor, " gpu.");
    }
    return false;
  }
  return true;
}

// cuDNN takes (batch, heads, seq, head_dim) tensors only; other ranks go to the
// standard attention, which reports bad shapes itself.
bool check_four_dimensional(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  // Must come before the checks that read sizes and strides: they index dimensions 0 to 3 without
  // looking at the rank, and asking a 3-D tensor for dimension 3 throws instead of sending the
  // call to the standard attention.
  if (params.query.dim() != 4 || params.key.dim() != 4 || params.value.dim() != 4) {
    if (debug) {
      TORCH_WARN("cuDNN attention requires 4-D query, key and value; got ", params.query.dim(), "-D, ",
                 params.key.dim(), "-D and ", params.value.dim(), "-D.");
    }
    return false;
  }
  return true;
}

// cuDNN reads the key and value with the query's batch and head counts and the
// query's head size: every pair must agree before the direct call.  Anything
// else goes to the standard attention, which reports bad shapes itself.
bool check_batch_and_heads_agree(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  const at::Tensor& q = params.query;
  const at::Tensor& k = params.key;
  const at::Tensor& v = params.value;
  // The query's length (dimension 2) is deliberately absent from the comparison, so cross
  // attention qualifies: a query of (2, 8, 128, 64) agrees with a key and value of (2, 8, 77, 64).
  // A value of length 76 beside that key would not.
  const bool agree = q.sym_size(0) == k.sym_size(0) && q.sym_size(0) == v.sym_size(0) &&
                     q.sym_size(1) == k.sym_size(1) && q.sym_size(1) == v.sym_size(1) &&
                     k.sym_size(2) == v.sym_size(2) && q.sym_size(3) == k.sym_size(3) &&
                     q.sym_size(3) == v.sym_size(3);
  if (!agree && debug) {
    TORCH_WARN("cuDNN attention requires query, key and value with the same batch and head counts, key and value ",
               "of one length and one head size; got ", q.sizes(), ", ", k.sizes(), " and ", v.sizes(), ".");
  }
  return agree;
}

// Limits on head size and sequence length by cuDNN version. Version numbers before 9 have the form
// 8906 for 8.9.6, those from 9 on the form 90000 for 9.0.0, so plain integer comparison keeps them
// in release order. From 90000 on, only the head size is limited here; the length rules below all
// belong to older versions.
bool check_cudnn_tensor_shapes(const sdp_params& params, const CudnnAttentionEnvironment& env, bool debug) {
  const int64_t v = env.cudnn_version;
  const auto d = params.query.sym_size(3);
  const auto s_q = params.query.sym_size(2);
  const auto s_k = params.key.sym_size(2);
  const bool has_dropout = params.dropout != 0.0;  // NaN counts as dropout
  // Warns when asked and yields false, so each rule can refuse in a single return statement. The
  // first broken rule is the only one reported.
  auto refuse = [&](const char* message) {
    if (debug) TORCH_WARN(message);
    return false;
  };
  // A head size of 192 (a multiple of 8) is accepted from 90000 on and refused before, where the
  // ceiling is 128. A head size of 100 is refused by both branches, since 100 % 8 is 4.
  if (v >= 90000) {
    if (d % 8 != 0 || d > 256) return refuse("head_dim should be a multiple of 8 and no more than 256");
  } else if (d % 8 != 0 || d > 128) {
    return refuse("head_dim should be a multiple of 8 and no more than 128");
  }
  if (v < 8903) return refuse("SDPA fprop requires cudnn 8.9.3 or higher");
  if (has_dropout && v < 8906) return refuse("Dropout reference is only supported on 8.9.6 onwards.");
  if (v < 90000) {
    if (s_q < 64) return refuse("s_q less than 64 is not supported before cudnn 9.0.0");
    // With dropout, both lengths must be multiples of 64 on these versions: a query length of 128
    // with a key length of 100 is refused, as 100 % 64 is 36. Without dropout the same lengths get
    // past this rule.
    if (has_dropout && (s_q % 64 != 0 || s_k % 64 != 0)) {
      return refuse("s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0");
    }
  }
  // Reached with versions 8903 to 8905 this still demands a key length in multiples of 64, dropout
  // or not; from 8906 on a key length of 100 is accepted when there is no dropout.
  if (s_k % 64 != 0 && v < 8906) return refuse("not-multiple-of-64 seq_kv is not supported below 8.9.6");
  return true;
}

// Recognises a memory layout purely by its strides, comparing them with those each known layout
// would have. Head count and head size are read from the query alone, which is valid because
// check_batch_and_heads_agree has already matched them across the three tensors.
bool check_cudnn_layout(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  const int64_t h = params.query.size(1);
  const int64_t d = params.query.size(3);
  const std::array<const at::Tensor*, 3> tensors{&params.query, &params.key, &params.value};
  const std::array<const char*, 3> names{"Query", "Key", "Value"};
  // Expected strides of one tensor of sequence length s in each layout.
  struct Layout {
    const char* name;
    // A value of 3 means that query, key and value lie interleaved in one buffer, so stepping to
    // the next sequence position skips three blocks of heads * head_dim elements. Packed KV has 1
    // for the query, which lives in its own buffer, and 2 for the other two.
    std::array<int64_t, 3> packing;  // how many tensors share the buffer, per query/key/value
    bool heads_outer;                // (batch, heads, seq, d) contiguous
  };
  const std::array<Layout, 4> layouts{{{"packed QKV", {3, 3, 3}, false},
                                       {"packed KV", {1, 2, 2}, false},
                                       {"unpacked QKV", {1, 1, 1}, false},
                                       {"contiguous", {1, 1, 1}, true}}};
  // Tells whether tensor i has exactly the strides of the layout. With 8 heads of size 64 and
  // length 128, unpacked expects {65536, 64, 512, 1}, packed QKV {196608, 64, 1536, 1} and
  // contiguous {65536, 8192, 64, 1}. A dimension of size 1 is compared too, although its stride
  // addresses nothing.
  auto matches = [&](const Layout& layout, size_t i) {
    const at::Tensor& t = *tensors[i];
    // Taken from the tensor itself and not from the query, because the key and value may have
    // another length.
    const int64_t s = t.size(2);
    const int64_t p = layout.packing[i];
    const std::array<int64_t, 4> expected = layout.heads_outer ? std::array<int64_t, 4>{s * h * d, s * d, d, 1}
                                                               : std::array<int64_t, 4>{p * s * h * d, d, p * h * d, 1};
    for (int dim = 0; dim < 4; ++dim) {
      if (t.stride(dim) != expected[dim]) return false;
    }
    return true;
  };
  // One layout has to fit all three tensors together. A contiguous query beside an unpacked key
  // and value is refused, even though each fits some layout.
  for (const auto& layout : layouts) {
    if (matches(layout, 0) && matches(layout, 1) && matches(layout, 2)) return true;
  }
  // No layout fitted as a whole, so each tensor is reported against each layout it misses; a
  // tensor that fits one is left out of that layout's warnings. The strides are printed for
  // comparison with the expected ones.
  if (debug) {
    for (const auto& layout : layouts) {
      for (size_t i = 0; i < tensors.size(); ++i) {
        if (!matches(layout, i)) {
          TORCH_WARN(names[i], " tensor was not in cuDNN-supported ", layout.name, " layout", tensors[i]->strides());
        }
      }
    }
  }
  return false;
}

// Counts strided nested tensors only; a nested tensor with another layout does not make this true.
bool has_for_nested_inputs(const sdp_params& params) {
  auto nested = [](const at::Tensor& t) { return t.is_nested() && t.layout() == c10::kStrided; };
  return nested(params.query) || nested(params.key) || nested(params.value);
}

bool check_for_nested_inputs(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  if (has_for_nested_inputs(params)) {
    if (debug) TORCH_WARN("CuDNN currently does not support nested inputs.");
    return false;
  }
  return true;
}

// Tensors that require grad do not count while grad mode is off, so a call under no_grad can still
// take the cuDNN path with trainable inputs.
bool input_requires_grad(const sdp_params& params) {
  const bool any = params.query.requires_grad() || params.key.requires_grad() || params.value.requires_grad();
  return any && at::GradMode::is_enabled();
}

bool check_cudnn_requires_grad(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  if (input_requires_grad(params)) {
    if (debug) TORCH_WARN("CuDNN does not currently support inputs with requires_grad=True.");
    return false;
  }
  return true;
}

// The query's type is looked up in the allowed list and the key and value must then equal it, so a
// half query with a bfloat16 key is refused although both types are allowed.
template <size_t N>
bool check_tensor_dtype(const sdp_params& params, const std::array<at::ScalarType, N>& allowed_dtypes, bool debug) {
  const auto type = params.query.scalar_type();
  const bool allowed = std::find(allowed_dtypes.begin(), allowed_dtypes.end(), type) != allowed_dtypes.end();
  if (!(allowed && params.key.scalar_type() == type && params.value.scalar_type() == type)) {
    if (debug) {
      std::ostringstream names;
      for (size_t i = 0; i < N; ++i) names << (i ? ", " : "") << allowed_dtypes[i];
      TORCH_WARN("Expected query, key and value to all be of dtype: {", names.str(), "}. Got ",
                 "Query dtype: ", params.query.dtype(), ", Key dtype: ", params.key.dtype(),
                 ", and Value dtype: ", params.value.dtype(), " instead.");
    }
    return false;
  }
  return true;
}

// Full-precision inputs never qualify: float32 is in neither list and goes to the standard
// attention.
bool check_dtypes_low_precision(const sdp_params& params, const CudnnAttentionEnvironment& env, bool debug) {
  if (env.sm_major >= 8) {
    return check_tensor_dtype(params, std::array<at::ScalarType, 2>{at::kHalf, at::kBFloat16}, debug);
  }
  return check_tensor_dtype(params, std::array<at::ScalarType, 1>{at::kHalf}, debug);
}

// The checks that follow the device check, in order.
constexpr std::array<Check, 8> kChecks{check_cudnn_hardware_support, check_four_dimensional,
                                       check_batch_and_heads_agree,  check_cudnn_tensor_shapes,
                                       check_cudnn_layout,           check_for_nested_inputs,
                                       check_cudnn_requires_grad,    check_dtypes_low_precision};

}  // namespace

// Asks nothing of the machine itself; everything it needs to know is in `env`, so any device and
// version can be tried with made-up numbers.
bool cudnn_attention_eligible(const sdp_params& params, const CudnnAttentionEnvironment& env, bool debug) {
  for (const Check check : kChecks) {
    if (!check(params, env, debug)) return false;
  }
  return true;
}

bool can_use_cudnn_attention(const sdp_params& params, bool debug) {
  // Nothing about the machine is asked before the inputs are known to be on CUDA.
  if (!check_all_tensors_on_device(params, {}, debug)) return false;
  const cudaDeviceProp* props = at::cuda::getCurrentDeviceProperties();
  const CudnnAttentionEnvironment env{props->major, props->minor, static_cast<int64_t>(cudnnGetVersion())};
  return cudnn_attention_eligible(params, env, debug);
}

}  // namespace detail

// Operands are checked before a path is chosen, so both paths sit behind the same checks.
at::Tensor cudnn_scaled_dot_product_attention(const at::Tensor& query_, const at::Tensor& key,
                                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask_,
                                              double dropout_p, bool is_causal, std::optional<double> scale) {
  constexpr const char* op = "cudnn_scaled_dot_product_attention";
  utils::OperandCheck(op)
      .required(query_, "query")
      .required(key, "key")
      .required(value, "value")
      .optional(attn_mask_, "attn_mask")
      .same_device();
  // A second checker without the mask, because the type rules concern query, key and value only; a
  // boolean mask beside half tensors must not be compared with them.
  utils::OperandCheck attended(op);
  attended.required(query_, "query").required(key, "key").required(value, "value").same_dtype();
  attended.supported_dtypes(utils::kAttentionDtypes);
  utils::check_attention_operands(op, query_, key, value, attn_mask_, dropout_p, is_causal);
  // The variable is read once per process, on the first call that gets this far; changing it later
  // has no effect. call_once also makes concurrent first callers wait until `debug` is set.
  static c10::once_flag supported_flag;
  static bool debug = false;
  c10::call_once(supported_flag,
                 [] { debug = utils::getEnvVar<bool>("ZOLVANE_CUDNN_SDPA_DEBUG", false).value_or(false); });

  const detail::sdp_params params{query_, key, value, attn_mask_, dropout_p, is_causal};
  // An optional that holds an undefined tensor counts as no mask. Any real mask rules out the
  // direct call, which has no mask argument.
  const bool has_mask = attn_mask_.has_value() && attn_mask_->defined();
  if (!has_mask && detail::can_use_cudnn_attention(params, debug)) {
    try {
      if (debug) TORCH_WARN("Using CuDNN SDPA");
      // When this is true here, grad mode must be off, since check_cudnn_requires_grad refuses
      // such inputs otherwise.
      const bool compute_log_sumexp = query_.requires_grad() || key.requires_grad() || value.requires_grad();
      return utils::in_layout_of(
          compat::cudnnAttentionForward(query_, key, value, dropout_p, is_causal, compute_log_sumexp, scale),
          query_);
    } catch (const c10::CuDNNError&) {
      // Only a cuDNN error leads on to the standard attention below; other exceptions, out of
      // memory among them, propagate to the caller.
      if (debug) TORCH_WARN("CuDNN SDPA execute failed! Using torch::SDPA now!");
    }
  }
  // The standard attention picks its output layout per device and backend; the
  // op always answers in the query's layout (the one cuDNN allocates), so that
  // meta and real calls agree.
  return utils::in_layout_of(
      at::scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale), query_);
}

}  // namespace zolvane::cuda

// A fragment adds to the namespace without claiming to be its sole definition, so other sources
// can define operators in it too.
TORCH_LIBRARY_FRAGMENT(zolvane_cuda, m) {
  m.def("cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
        {zolvane::compat::kFixedStrideOrderTag});
}

// Keeps the two registrations below on one body. The lambda takes its optionals by value and
// forwards them to the function.
#define ZOLVANE_CUDNN_SDPA_IMPL(m)                                                                                 \
  m.impl("cudnn_scaled_dot_product_attention",                                                                     \
         [](const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,                               \
            std::optional<at::Tensor> attn_mask, double dropout_p, bool is_causal, std::optional<double> scale) { \
           return zolvane::cuda::cudnn_scaled_dot_product_attention(query, key, value, attn_mask, dropout_p,       \
                                                                    is_causal, scale);                             \
         });

// This key serves backends in general, so CPU tensors arrive here as well; they fail the device
// check and get the standard attention.
TORCH_LIBRARY_IMPL(zolvane_cuda, DefaultBackend, m) { ZOLVANE_CUDNN_SDPA_IMPL(m) }

// Meta tensors fail the device check too, so shapes are inferred through the standard attention
// without touching a GPU.
TORCH_LIBRARY_IMPL(zolvane_cuda, Meta, m) { ZOLVANE_CUDNN_SDPA_IMPL(m) }
