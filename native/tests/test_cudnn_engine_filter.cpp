// Which engine configurations the graph path keeps.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cuda/cudnn_engine_filter.h"

namespace {

using zolvane::cuda::cudnn::filterEngineConfigs;

// Runs the engine filter over plain ids that carry sets of numerical notes. The filter sees the
// notes through a callback, so no real cuDNN configurations are needed. Each case compares the ids
// that reach the destination, in order, with the expected ones.
struct FakeConfig {
  int id;
  std::set<cudnnBackendNumericalNote_t> notes;
};

bool has_note(const FakeConfig& config, cudnnBackendNumericalNote_t note) {
  return config.notes.count(note) > 0;
}

// Configuration 4 carries two notes, so either determinism or disabled tf32 can reject it. The
// notes of 5 reject it in no case, so 0 and 5 survive each row.
const std::vector<FakeConfig> kConfigs = {
    {0, {}},
    {1, {CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC}},
    {2, {CUDNN_NUMERICAL_NOTE_TENSOR_CORE}},
    {3, {CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS}},
    {4, {CUDNN_NUMERICAL_NOTE_TENSOR_CORE, CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC}},
    {5, {CUDNN_NUMERICAL_NOTE_FFT, CUDNN_NUMERICAL_NOTE_REDUCED_PRECISION_REDUCTION}},
};

std::vector<int> ids(const std::vector<FakeConfig>& configs) {
  std::vector<int> out;
  for (const auto& c : configs) out.push_back(c.id);
  return out;
}

struct FilterCase {
  bool deterministic;
  bool allow_tf32;
  c10::ScalarType dtype;
  std::vector<int> kept;
};

TEST(EngineFilter, RejectsByNotesDeterminismAndTf32) {
  // For float, determinism drops 1 and 4, and disabled tf32 drops 2 and 4; together they leave 0
  // and 5.
  const std::vector<FilterCase> cases = {
      {false, true, c10::kFloat, {0, 1, 2, 4, 5}},
      {true, true, c10::kFloat, {0, 2, 5}},
      {false, false, c10::kFloat, {0, 1, 5}},
      {true, false, c10::kFloat, {0, 5}},
      // Tensor cores stay for half and bfloat16 whatever allow_tf32 says;
      // down-converting engines never stay.
      {false, false, c10::kHalf, {0, 1, 2, 4, 5}},
      {true, false, c10::kBFloat16, {0, 2, 5}},
  };
  for (const auto& c : cases) {
    // The filter takes the kept entries out of its source, so each case works on a fresh copy.
    auto from = kConfigs;
    // The entry 99 is there beforehand to show that the filter appends and does not overwrite.
    std::vector<FakeConfig> to = {{99, {}}};
    filterEngineConfigs(from, to, c.deterministic, c.allow_tf32, c.dtype, has_note);
    std::vector<int> expected_to = {99};
    expected_to.insert(expected_to.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(ids(to), expected_to) << "deterministic=" << c.deterministic << " tf32=" << c.allow_tf32
                                    << " dtype=" << c10::toString(c.dtype);
    EXPECT_EQ(from.size() + c.kept.size(), kConfigs.size());  // the rejected stay behind
  }
}

}  // namespace
