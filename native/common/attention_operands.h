#pragma once
// The operand check of the attention ops, run before any library call.

#include <ATen/core/Tensor.h>

#include <array>
#include <optional>

namespace zolvane::utils {

// The dtypes attention computes in on every device: PyTorch's softmax and
// products take no complex, float8 or integer operands on the CPU (its meta
// kernels take any).
inline constexpr std::array<c10::ScalarType, 4> kAttentionDtypes{at::kHalf, at::kBFloat16, at::kFloat, at::kDouble};

// Refuses, naming `op`, operands that attention kernels would read out of
// bounds or that one device takes and another refuses: ranks that differ or are
// below 2, key and value of different lengths, query and key of different head
// sizes, batch or head sizes that do not broadcast, a mask of fewer than two
// dimensions (PyTorch's CPU kernels index its last two) or that does not
// broadcast to the scores, a mask given with `is_causal` (the causal flag is the
// mask: PyTorch documents the pair as an error, and its reference kernel, which
// meta runs, refuses it; its CPU kernel takes it), and a `dropout_p` that is no
// probability (NaN included).  PyTorch's CPU attention compares none of the
// lengths: a value shorter than the key is read past its end.
void check_attention_operands(const char* op, const at::Tensor& query, const at::Tensor& key,
                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask, double dropout_p,
                              bool is_causal);

}  // namespace zolvane::utils
