#pragma once
// Which engine configurations the graph path may use.  The note query is a
// parameter so that the rule can be checked without a device.
#include <ATen/cudnn/cudnn-wrapper.h>
#include <c10/core/ScalarType.h>

#include <utility>
#include <vector>

namespace zolvane::cuda::cudnn {

// Moves the accepted configurations of `from` to the end of `to`, keeping their
// order; rejected ones stay in `from`.  Rejected: non-deterministic engines when
// determinism is asked for, engines that down-convert their inputs (always), and
// tensor-core engines for float32 when TF32 is not allowed.
template <typename Config, typename HasNote>
void filterEngineConfigs(std::vector<Config>& from, std::vector<Config>& to, bool deterministic, bool allow_tf32,
                         c10::ScalarType scalar_type, HasNote&& has_note) {
  std::vector<Config> rejected;
  for (auto& config : from) {
    const bool reject = (deterministic && has_note(config, CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC)) ||
                        has_note(config, CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS) ||
                        (scalar_type == c10::kFloat && !allow_tf32 &&
                         has_note(config, CUDNN_NUMERICAL_NOTE_TENSOR_CORE));
    if (reject) {
      rejected.push_back(std::move(config));
    } else {
      to.push_back(std::move(config));
    }
  }
  from = std::move(rejected);
}

}  // namespace zolvane::cuda::cudnn
