// cuDNN attention with its eligibility checks and the standard-attention fallback.

#include "cuda/cudnn_sdpa.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/ExpandUtils.h>
#include <ATen/core/grad_mode.h>
#include <ATen/ops/scaled_dot_product_attention.h>
#include <c10/util/CallOnce.h>
#include <c10/util/env.h>
#include <torch/library.h>

#include <cudnn.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <sstream>

#include "common/operand_checks.h"
#include "common/torch_compat.h"

namespace zolvane::cuda {
namespace detail {
namespace {

using Check = bool (*)(const sdp_params&, const CudnnAttentionEnvironment&, bool);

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

bool check_cudnn_tensor_shapes(const sdp_params& params, const CudnnAttentionEnvironment& env, bool debug) {
  const int64_t v = env.cudnn_version;
  const auto d = params.query.sym_size(3);
  const auto s_q = params.query.sym_size(2);
  const auto s_k = params.key.sym_size(2);
  const bool has_dropout = params.dropout != 0.0;  // NaN counts as dropout
  auto refuse = [&](const char* message) {
    if (debug) TORCH_WARN(message);
    return false;
  };
  if (v >= 90000) {
    if (d % 8 != 0 || d > 256) return refuse("head_dim should be a multiple of 8 and no more than 256");
  } else if (d % 8 != 0 || d > 128) {
    return refuse("head_dim should be a multiple of 8 and no more than 128");
  }
  if (v < 8903) return refuse("SDPA fprop requires cudnn 8.9.3 or higher");
  if (has_dropout && v < 8906) return refuse("Dropout reference is only supported on 8.9.6 onwards.");
  if (v < 90000) {
    if (s_q < 64) return refuse("s_q less than 64 is not supported before cudnn 9.0.0");
    if (has_dropout && (s_q % 64 != 0 || s_k % 64 != 0)) {
      return refuse("s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0");
    }
  }
  if (s_k % 64 != 0 && v < 8906) return refuse("not-multiple-of-64 seq_kv is not supported below 8.9.6");
  return true;
}

bool check_cudnn_layout(const sdp_params& params, const CudnnAttentionEnvironment&, bool debug) {
  const int64_t h = params.query.size(1);
  const int64_t d = params.query.size(3);
  const std::array<const at::Tensor*, 3> tensors{&params.query, &params.key, &params.value};
  const std::array<const char*, 3> names{"Query", "Key", "Value"};
  // Expected strides of one tensor of sequence length s in each layout.
  struct Layout {
    const char* name;
    std::array<int64_t, 3> packing;  // how many tensors share the buffer, per query/key/value
    bool heads_outer;                // (batch, heads, seq, d) contiguous
  };
  const std::array<Layout, 4> layouts{{{"packed QKV", {3, 3, 3}, false},
                                       {"packed KV", {1, 2, 2}, false},
                                       {"unpacked QKV", {1, 1, 1}, false},
                                       {"contiguous", {1, 1, 1}, true}}};
  auto matches = [&](const Layout& layout, size_t i) {
    const at::Tensor& t = *tensors[i];
    const int64_t s = t.size(2);
    const int64_t p = layout.packing[i];
    const std::array<int64_t, 4> expected = layout.heads_outer ? std::array<int64_t, 4>{s * h * d, s * d, d, 1}
                                                               : std::array<int64_t, 4>{p * s * h * d, d, p * h * d, 1};
    for (int dim = 0; dim < 4; ++dim) {
      if (t.stride(dim) != expected[dim]) return false;
    }
    return true;
  };
  for (const auto& layout : layouts) {
    if (matches(layout, 0) && matches(layout, 1) && matches(layout, 2)) return true;
  }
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

void check_attention_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                              const std::optional<at::Tensor>& attn_mask) {
  constexpr const char* op = "cudnn_scaled_dot_product_attention";
  TORCH_CHECK(query.dim() >= 2 && query.dim() == key.dim() && query.dim() == value.dim(), op,
              ": expected query, key and value of one rank, at least 2 (batch..., length, head size), got shapes ",
              query.sym_sizes(), ", ", key.sym_sizes(), " and ", value.sym_sizes());
  // Neither the standard attention's CPU kernels nor cuDNN compare these: a
  // value shorter than the key is read past its end.
  TORCH_SYM_CHECK(key.sym_size(-2).sym_eq(value.sym_size(-2)), op,
                  ": expected key and value of one length, got key of shape ", key.sym_sizes(),
                  " and value of shape ", value.sym_sizes());
  TORCH_SYM_CHECK(query.sym_size(-1).sym_eq(key.sym_size(-1)), op,
                  ": expected query and key of one head size, got query of shape ", query.sym_sizes(),
                  " and key of shape ", key.sym_sizes());
  const auto broadcast = [](const c10::SymInt& a, const c10::SymInt& b) {
    return a.sym_eq(b).sym_or(a.sym_eq(1)).sym_or(b.sym_eq(1));
  };
  // The scores are (batch..., query length, key length).
  std::vector<c10::SymInt> scores(query.sym_sizes().begin(), query.sym_sizes().end());
  scores.back() = key.sym_size(-2);
  for (int64_t d = 0; d < query.dim() - 2; ++d) {
    const c10::SymInt& q = query.sym_size(d);
    const c10::SymInt& k = key.sym_size(d);
    const c10::SymInt& v = value.sym_size(d);
    TORCH_SYM_CHECK(broadcast(q, k).sym_and(broadcast(q, v)).sym_and(broadcast(k, v)), op,
                    ": expected query, key and value with broadcastable batch and head sizes, got shapes ",
                    query.sym_sizes(), ", ", key.sym_sizes(), " and ", value.sym_sizes());
    if (q == 1) scores[d] = k == 1 ? v : k;
  }
  if (attn_mask.has_value() && attn_mask->defined()) {
    TORCH_CHECK(at::is_expandable_to(attn_mask->sym_sizes(), scores), op,
                ": expected attn_mask broadcastable to the scores of shape ", c10::SymIntArrayRef(scores),
                " (batch..., query length, key length), got shape ", attn_mask->sym_sizes());
  }
}

std::vector<c10::SymInt> strides_nested_like(const at::Tensor& query, c10::SymIntArrayRef sizes) {
  const int64_t rank = query.dim();
  std::vector<int64_t> outer_to_inner(rank);
  std::iota(outer_to_inner.begin(), outer_to_inner.end(), 0);
  std::stable_sort(outer_to_inner.begin(), outer_to_inner.end(),
                   [&](int64_t a, int64_t b) { return query.sym_stride(a) > query.sym_stride(b); });
  std::vector<c10::SymInt> strides(rank);
  c10::SymInt step = 1;
  for (auto it = outer_to_inner.rbegin(); it != outer_to_inner.rend(); ++it) {
    strides[*it] = step;
    step = step * sizes[*it].max(1);
  }
  return strides;
}

}  // namespace detail

namespace {

// The one layout the op returns on every path, so that meta and real calls
// agree: dense, its dimensions nested as the query's are (outermost = largest
// query stride), which is how the cuDNN kernel allocates its output.  The
// standard attention picks its own layout per device; its result is restrided
// when only the strides of size-1 dimensions differ, and copied otherwise.
at::Tensor in_query_layout(const at::Tensor& result, const at::Tensor& query) {
  const std::vector<c10::SymInt> strides = detail::strides_nested_like(query, result.sym_sizes());
  if (result.is_meta()) return at::empty_strided_symint(result.sym_sizes(), strides, result.options());
  const at::IntArrayRef sizes = result.sizes();
  bool same_strides = true;
  bool same_addressing = true;
  for (size_t d = 0; d < sizes.size(); ++d) {
    const int64_t wanted = strides[d].expect_int();
    same_strides = same_strides && result.stride(d) == wanted;
    same_addressing = same_addressing && (sizes[d] < 2 || result.stride(d) == wanted);
  }
  if (same_strides) return result;
  std::vector<int64_t> concrete(strides.size());
  for (size_t d = 0; d < strides.size(); ++d) concrete[d] = strides[d].expect_int();
  if (same_addressing || result.numel() == 0) {
    return same_addressing ? result.as_strided(sizes, concrete, result.storage_offset())
                           : at::empty_strided(sizes, concrete, result.options());
  }
  return at::empty_strided(sizes, concrete, result.options()).copy_(result);
}

}  // namespace

at::Tensor cudnn_scaled_dot_product_attention(const at::Tensor& query_, const at::Tensor& key,
                                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask_,
                                              double dropout_p, bool is_causal, std::optional<double> scale) {
  utils::OperandCheck("cudnn_scaled_dot_product_attention")
      .required(query_, "query")
      .required(key, "key")
      .required(value, "value")
      .optional(attn_mask_, "attn_mask")
      .same_device();
  detail::check_attention_operands(query_, key, value, attn_mask_);
  static c10::once_flag supported_flag;
  static bool debug = false;
  c10::call_once(supported_flag, [] { debug = c10::utils::check_env("ZOLVANE_CUDNN_SDPA_DEBUG").value_or(false); });

  const detail::sdp_params params{query_, key, value, attn_mask_, dropout_p, is_causal};
  const bool has_mask = attn_mask_.has_value() && attn_mask_->defined();
  if (!has_mask && detail::can_use_cudnn_attention(params, debug)) {
    try {
      if (debug) TORCH_WARN("Using CuDNN SDPA");
      const bool compute_log_sumexp = query_.requires_grad() || key.requires_grad() || value.requires_grad();
      return in_query_layout(
          compat::cudnnAttentionForward(query_, key, value, dropout_p, is_causal, compute_log_sumexp, scale),
          query_);
    } catch (const c10::CuDNNError&) {
      if (debug) TORCH_WARN("CuDNN SDPA execute failed! Using torch::SDPA now!");
    }
  }
  return in_query_layout(
      at::scaled_dot_product_attention(query_, key, value, attn_mask_, dropout_p, is_causal, scale), query_);
}

}  // namespace zolvane::cuda

TORCH_LIBRARY_FRAGMENT(zolvane_cuda, m) {
  m.def("cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
        {zolvane::compat::kFixedStrideOrderTag});
}

#define ZOLVANE_CUDNN_SDPA_IMPL(m)                                                                                 \
  m.impl("cudnn_scaled_dot_product_attention",                                                                     \
         [](const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,                               \
            std::optional<at::Tensor> attn_mask, double dropout_p, bool is_causal, std::optional<double> scale) { \
           return zolvane::cuda::cudnn_scaled_dot_product_attention(query, key, value, attn_mask, dropout_p,       \
                                                                    is_causal, scale);                             \
         });

TORCH_LIBRARY_IMPL(zolvane_cuda, DefaultBackend, m) { ZOLVANE_CUDNN_SDPA_IMPL(m) }

TORCH_LIBRARY_IMPL(zolvane_cuda, Meta, m) { ZOLVANE_CUDNN_SDPA_IMPL(m) }
