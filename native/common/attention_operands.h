#pragma once
// The operand check of the attention ops, run before any library call.

#include <ATen/core/Tensor.h>

#include <optional>

namespace zolvane::utils {

// Refuses, naming `op`, operands that attention kernels would read out of
// bounds: ranks that differ or are below 2, key and value of different lengths,
// query and key of different head sizes, batch or head sizes that do not
// broadcast, a mask that does not broadcast to the scores, and a mask given with
// `is_causal` (the causal flag is the mask: PyTorch documents the pair as an
// error, and its reference kernel, which meta runs, refuses it; its CPU kernel
// takes it).  PyTorch's CPU attention
// compares none of the lengths: a value shorter than the key is read past its
// end.
void check_attention_operands(const char* op, const at::Tensor& query, const at::Tensor& key,
                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask, bool is_causal);

}  // namespace zolvane::utils
