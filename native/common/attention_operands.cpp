/*
 * Refuses attention operands whose ranks, lengths, head sizes, batch sizes or mask do not fit
 * together. The rank check has to come first, because the later ones count sizes from the end and
 * index all three shapes with the same dimension number. The walk over the batch dimensions also
 * completes the shape of the scores, which the mask is then compared with. Sizes stay symbolic
 * throughout, so a traced call with unknown sizes can be checked too.
 */
#include "common/attention_operands.h"

#include <ATen/ExpandUtils.h>
#include <c10/core/SymBool.h>

#include <vector>

namespace zolvane::utils {

void check_attention_operands(const char* op, const at::Tensor& query, const at::Tensor& key,
                              const at::Tensor& value, const std::optional<at::Tensor>& attn_mask, double dropout_p,
                              bool is_causal) {
  TORCH_CHECK(dropout_p >= 0.0 && dropout_p <= 1.0, op, ": expected dropout_p between 0 and 1, got ", dropout_p);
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
  // Only the last size changes: a query (8, 4, 10, 64) with a key (8, 4, 12, 64) gives scores (8,
  // 4, 10, 12).
  scores.back() = key.sym_size(-2);
  for (int64_t d = 0; d < query.dim() - 2; ++d) {
    const c10::SymInt& q = query.sym_size(d);
    const c10::SymInt& k = key.sym_size(d);
    const c10::SymInt& v = value.sym_size(d);
    // Broadcasting is not transitive, so all three pairs are compared: q = 1 fits both k = 2 and v
    // = 3, yet k and v clash.
    TORCH_SYM_CHECK(broadcast(q, k).sym_and(broadcast(q, v)).sym_and(broadcast(k, v)), op,
                    ": expected query, key and value with broadcastable batch and head sizes, got shapes ",
                    query.sym_sizes(), ", ", key.sym_sizes(), " and ", value.sym_sizes());
    // scores[d] already holds q, which stands unless it is 1. With q = 1, k = 1 and v = 5 the size
    // becomes 5.
    if (q == 1) scores[d] = k == 1 ? v : k;
  }
  if (attn_mask.has_value() && attn_mask->defined()) {
    TORCH_CHECK(!is_causal, op,
                ": expected either an attn_mask or is_causal=True, not both: the causal flag is a mask");
    TORCH_CHECK(attn_mask->dim() >= 2, op,
                ": expected an attn_mask of at least 2 dimensions (query length, key length), got shape ",
                attn_mask->sym_sizes());
    // This goes one way only: for scores (8, 4, 10, 12) a mask (10, 12) passes, while (2, 8, 4,
    // 10, 12) is refused because it would add a dimension.
    TORCH_CHECK(at::is_expandable_to(attn_mask->sym_sizes(), scores), op,
                ": expected attn_mask broadcastable to the scores of shape ", c10::SymIntArrayRef(scores),
                " (batch..., query length, key length), got shape ", attn_mask->sym_sizes());
  }
}

}  // namespace zolvane::utils
