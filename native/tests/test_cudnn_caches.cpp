// Plan LRU cache of the graph path, its size limit from the environment, and the
// legacy algorithm cache with its try-cached-then-search loop.
#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cuda/cudnn_algorithm_cache.h"
#include "cuda/cudnn_plan_cache.h"

namespace {

using namespace zolvane::cuda::cudnn;

// Exercises the plan cache and the legacy algorithm cache with strings and integers as the cached
// values, so no convolution runs. The plan cache gets its capacity from a function that the tests
// steer through a global, and keeps a recency list beside its map. The algorithm cache is driven
// through a functor that feeds candidates to the search loop and logs what ran. Both parts use the
// same two throwing helpers, because an out-of-memory error and a cuDNN error lead to different
// recoveries.
struct SmallKey {
  int id;
  char tag;  // followed by padding that must not matter
};
using Key = ParamsWrapper<SmallKey>;

// The tag is the same in each key, so two keys differ exactly when their ids do.
Key key(int id) {
  Key k;
  k.pod.id = id;
  k.pod.tag = 'k';
  return k;
}

// The limit function takes no arguments, so its value travels through this global. Each PlanCache
// test sets it before building its cache, since the value left by an earlier test would otherwise
// apply.
int g_limit = 0;
int test_limit() {
  return g_limit;
}

using Cache = BenchmarkCache<std::string, Key>;

// Lists ids from least to most recently used; the front one is the next to be evicted.
std::vector<int> order_of(const Cache& cache) {
  std::vector<int> ids;
  for (const auto& k : cache.engine_cache_order) {
    ids.push_back(k.pod.id);
  }
  return ids;
}

TEST(PlanCache, LeastRecentlyUsedIsEvictedAndHitsRefresh) {
  g_limit = 2;
  Cache cache(&test_limit);
  cache.update(key(1), "A");
  cache.update(key(2), "B");
  ASSERT_NE(cache.find(key(1)), nullptr);  // A becomes the most recent
  cache.update(key(3), "C");               // evicts B
  EXPECT_EQ(cache.find(key(2)), nullptr);
  ASSERT_NE(cache.find(key(1)), nullptr);
  EXPECT_EQ(*cache.find(key(1)), "A");
  EXPECT_EQ(*cache.find(key(3)), "C");
  // The last successful lookups touched 1 and then 3, which leaves 3 at the recent end.
  EXPECT_EQ(order_of(cache), (std::vector<int>{1, 3}));
  EXPECT_EQ(cache.engine_cache.size(), 2u);
}

// With room for one plan, keys 0 and 1 keep pushing each other out: each insertion evicts the key
// that the next call asks for, so six calls give six misses.
TEST(PlanCache, LimitOneAlternatingKeysAlwaysMiss) {
  g_limit = 1;
  Cache cache(&test_limit);
  int misses = 0;
  for (int call = 0; call < 6; ++call) {
    const Key k = key(call % 2);
    if (cache.find(k) == nullptr) {
      ++misses;
      cache.update(k, "plan");
    }
  }
  EXPECT_EQ(misses, 6);
  EXPECT_EQ(cache.engine_cache.size(), 1u);
}

TEST(PlanCache, UpdateOfPresentKeyReplacesWithoutEvicting) {
  g_limit = 2;
  Cache cache(&test_limit);
  cache.update(key(1), "A");
  cache.update(key(2), "B");
  cache.update(key(1), "A2");
  // The cache was already full at two entries, so counting this update as an insertion would have
  // evicted a plan. It only replaces the value and moves key 1 to the recent end.
  EXPECT_EQ(order_of(cache), (std::vector<int>{2, 1}));
  EXPECT_EQ(*cache.find(key(1)), "A2");
  EXPECT_EQ(*cache.find(key(2)), "B");
}

TEST(PlanCache, ZeroLimitIsUnboundedWithoutRecencyOrder) {
  g_limit = 0;
  Cache cache(&test_limit);
  for (int i = 0; i < 50; ++i) {
    cache.update(key(i), std::to_string(i));
  }
  EXPECT_EQ(cache.engine_cache.size(), 50u);
  EXPECT_TRUE(cache.engine_cache_order.empty());
  EXPECT_EQ(*cache.find(key(0)), "0");
  // The key is in the map but has no entry in the recency list, so erasing must not depend on
  // finding one there.
  cache.erase(key(0));
  EXPECT_EQ(cache.find(key(0)), nullptr);
  EXPECT_EQ(cache.engine_cache.size(), 49u);
}

TEST(PlanCache, NegativeLimitDisablesCaching) {
  g_limit = -1;
  Cache cache(&test_limit);
  // Under a negative limit the update stores nothing and raises no error.
  cache.update(key(1), "A");
  EXPECT_EQ(cache.find(key(1)), nullptr);
  EXPECT_TRUE(cache.engine_cache.empty());
}

TEST(PlanCache, EraseDropsEntryAndKeepsOrderConsistent) {
  // A plan whose run failed is dropped so the next call searches again.
  g_limit = 3;
  Cache cache(&test_limit);
  cache.update(key(1), "A");
  cache.update(key(2), "B");
  cache.update(key(3), "C");
  // The key has to leave both the map and the recency list. A leftover list entry could later be
  // picked for eviction in place of a live plan.
  cache.erase(key(2));
  cache.erase(key(42));  // absent: nothing happens
  EXPECT_EQ(cache.find(key(2)), nullptr);
  EXPECT_EQ(order_of(cache), (std::vector<int>{1, 3}));
  cache.update(key(4), "D");  // room left: nothing evicted
  cache.update(key(5), "E");  // full: evicts 1
  EXPECT_EQ(order_of(cache), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(cache.find(key(1)), nullptr);
}

TEST(PlanCache, KeysCompareByBytesWhateverTheirPadding) {
  g_limit = 4;
  Cache cache(&test_limit);
  Key a = key(7);
  Key b;
  std::memset(&b.pod, 0xAB, sizeof(b.pod));  // garbage in the padding...
  b = a;                                     // ...overwritten by the byte copy
  cache.update(a, "A");
  ASSERT_NE(cache.find(b), nullptr);
  // Keys that compare equal must hash alike, or a hash map could look in the wrong bucket and
  // miss.
  EXPECT_EQ(ParamsWrapperHash<Key>()(a), ParamsWrapperHash<Key>()(b));
}

// Declared early because the lambdas below call them; the definitions stand with the algorithm
// cache tests.
void fail_in_cudnn();
void run_out_of_memory();

TEST(PlanCache, CachedPlanRunsOrIsDroppedWhenItFails) {
  g_limit = 4;
  Cache cache(&test_limit);
  std::vector<std::string> ran;
  const auto record = [&](const std::string& plan) { ran.push_back(plan); };
  EXPECT_FALSE(run_cached_plan(cache, key(1), record));  // miss: nothing ran
  cache.update(key(1), "P");
  EXPECT_TRUE(run_cached_plan(cache, key(1), record));
  EXPECT_EQ(ran, (std::vector<std::string>{"P"}));

  // Out of memory: search again, the entry stays until a new plan replaces it.
  EXPECT_FALSE(run_cached_plan(cache, key(1), [](const std::string&) { run_out_of_memory(); }));
  ASSERT_NE(cache.find(key(1)), nullptr);

  // Any other failure: the error reaches the caller and the plan is dropped, so
  // one transient failure does not break the shape for the life of the thread.
  EXPECT_THROW(run_cached_plan(cache, key(1), [](const std::string&) { fail_in_cudnn(); }), c10::CuDNNError);
  EXPECT_EQ(cache.find(key(1)), nullptr);
  // The dropped plan was the only entry, so the recency list has to be empty along with the map.
  EXPECT_TRUE(cache.engine_cache_order.empty());
}

struct RecordingWarnings : c10::WarningHandler {
  std::vector<std::string> messages;
  void process(const c10::Warning& warning) override { messages.push_back(warning.msg()); }
};

TEST(PlanCacheLimit, ParsedLikeStoiWithWarningOnGarbage) {
  const std::string warning =
      "invalid TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT, using default LRU cache limit of 10000 entries.";
  struct Case {
    const char* text;
    int limit;
    bool warns;
  };
  // Leading spaces and a sign are accepted and trailing text is ignored, so "12abc" gives 12. Text
  // without a leading number, or a number beyond the int range such as 99999999999, falls back to
  // 10000 with a warning. A null pointer means the variable is unset and gives 10000 silently.
  for (const Case& c : {Case{nullptr, 10000, false}, Case{"25", 25, false}, Case{"  -1", -1, false},
                        Case{"0", 0, false}, Case{"12abc", 12, false}, Case{"+7", 7, false},
                        Case{"abc", 10000, true}, Case{"", 10000, true}, Case{"99999999999", 10000, true}}) {
    RecordingWarnings handler;
    // The guard is declared after the handler, so it is destroyed first and the handler is
    // uninstalled before it goes away.
    c10::WarningUtils::WarningHandlerGuard guard(&handler);
    EXPECT_EQ(parseLRUCacheLimit(c.text), c.limit) << (c.text ? c.text : "(unset)");
    if (c.warns) {
      ASSERT_EQ(handler.messages.size(), 1u) << c.text;
      EXPECT_EQ(handler.messages[0], warning);
    } else {
      EXPECT_TRUE(handler.messages.empty()) << (c.text ? c.text : "(unset)");
    }
  }
}

TEST(PlanCacheLimit, EnvironmentIsReadOncePerProcess) {
  ::setenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT", "3", 1);
  // This has to be the first call in the process, because the value read now is kept: the later
  // change to 5 has no effect. The cache tests above supply their own limit function for this
  // reason among others.
  EXPECT_EQ(getLRUCacheLimit(), 3);
  ::setenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT", "5", 1);
  EXPECT_EQ(getLRUCacheLimit(), 3);
  ::unsetenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT");
}

// --- legacy algorithm cache ---------------------------------------------------

ConvolutionParams params_with_groups(int64_t groups) {
  ConvolutionParams params;
  // The record is compared and hashed by its bytes, so padding must be cleared too, or equal
  // parameters could miss each other.
  std::memset(&params, 0, sizeof(params));
  params.groups = groups;
  return params;
}

// Runs the real try-cached-then-search loop over made-up algorithm numbers. An attempt is logged
// before its outcome is decided, so failed runs appear in ran as well, and searches counts how
// often the candidate list was requested.
struct FakeConvolution {
  std::vector<int> candidates;
  std::vector<int> ran;
  int searches = 0;
  // Algorithm number -> how its run ends.
  std::function<void(int)> outcome = [](int) {};

  void operator()(legacy::BenchmarkCache<int>& cache, const ConvolutionParams& params, bool only_default) {
    legacy::try_all_algorithms(
        cache, params, only_default,
        [&]() {
          ++searches;
          return candidates;
        },
        [&](int algo) {
          ran.push_back(algo);
          outcome(algo);
        });
  }
};

void fail_in_cudnn() {
  TORCH_CHECK_WITH(CuDNNError, false, "cuDNN error: CUDNN_STATUS_EXECUTION_FAILED");
}
void run_out_of_memory() {
  TORCH_CHECK_WITH(OutOfMemoryError, false, "out of memory");
}

TEST(AlgorithmCache, FirstCandidateThatRunsIsCachedAndReused) {
  legacy::BenchmarkCache<int> cache;
  const auto params = params_with_groups(1);
  FakeConvolution conv;
  conv.candidates = {5, 6, 1};
  conv.outcome = [](int algo) {
    if (algo == 5) fail_in_cudnn();
    if (algo == 6) run_out_of_memory();
  };
  conv(cache, params, false);
  // Algorithm 5 fails in cuDNN and 6 runs out of memory; the search passes over both, and 1 is the
  // first to finish.
  EXPECT_EQ(conv.ran, (std::vector<int>{5, 6, 1}));
  int cached = -1;
  ASSERT_TRUE(cache.find(params, &cached));
  EXPECT_EQ(cached, 1);

  conv.ran.clear();
  conv(cache, params, false);
  EXPECT_EQ(conv.ran, (std::vector<int>{1}));
  // The second call was served from the cache, so the candidate list was not requested again.
  EXPECT_EQ(conv.searches, 1);
  EXPECT_FALSE(cache.find(params_with_groups(2), &cached));
}

TEST(AlgorithmCache, CachedRecordThatFailsIsEvictedAndTheErrorPropagates) {
  legacy::BenchmarkCache<int> cache;
  const auto params = params_with_groups(1);
  cache.insert(params, 3);
  FakeConvolution conv;
  conv.candidates = {4};
  conv.outcome = [](int algo) {
    if (algo == 3) fail_in_cudnn();
  };
  // Candidate 4 would succeed, but it is not tried within this call: a cuDNN error from a cached
  // algorithm goes straight to the caller once the record is evicted.
  EXPECT_THROW(conv(cache, params, false), c10::CuDNNError);
  int cached = -1;
  EXPECT_FALSE(cache.find(params, &cached));
  // The next call searches again instead of failing for good.
  conv(cache, params, false);
  ASSERT_TRUE(cache.find(params, &cached));
  EXPECT_EQ(cached, 4);
}

TEST(AlgorithmCache, CachedRecordOutOfMemoryLeadsToFreshSearch) {
  legacy::BenchmarkCache<int> cache;
  const auto params = params_with_groups(1);
  cache.insert(params, 3);
  FakeConvolution conv;
  conv.candidates = {3, 4};
  int calls_of_3 = 0;
  conv.outcome = [&](int algo) {
    // The counter advances only when algorithm 3 runs. It fails once as the cached record and once
    // as the first candidate of the new search, then 4 succeeds and replaces it, which gives the
    // runs 3, 3, 4.
    if (algo == 3 && calls_of_3++ < 2) run_out_of_memory();
  };
  conv(cache, params, false);
  EXPECT_EQ(conv.ran, (std::vector<int>{3, 3, 4}));
  int cached = -1;
  ASSERT_TRUE(cache.find(params, &cached));
  EXPECT_EQ(cached, 4);
}

TEST(AlgorithmCache, DefaultOnlyModeStoresButNeverReads) {
  legacy::BenchmarkCache<int> cache;
  const auto params = params_with_groups(1);
  cache.insert(params, 7);
  FakeConvolution conv;
  conv.candidates = {1};
  // With only_default set, the stored 7 is neither run nor kept: the search yields 1, which
  // overwrites it.
  conv(cache, params, true);
  EXPECT_EQ(conv.ran, (std::vector<int>{1}));
  int cached = -1;
  ASSERT_TRUE(cache.find(params, &cached));
  EXPECT_EQ(cached, 1);
}

TEST(AlgorithmCache, NoCandidateRunsOrAnUnexpectedErrorCachesNothing) {
  legacy::BenchmarkCache<int> cache;
  const auto params = params_with_groups(1);
  FakeConvolution conv;
  conv.candidates = {1, 2};
  conv.outcome = [](int) { fail_in_cudnn(); };
  try {
    conv(cache, params, false);
    FAIL() << "expected an error";
  } catch (const c10::Error& e) {
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(e.msg().rfind("Unable to find a valid cuDNN algorithm to run convolution", 0), 0u) << e.msg();
  }
  // A plain c10::Error is neither a cuDNN nor an out-of-memory error, so the loop lets it through
  // instead of trying the next candidate.
  conv.outcome = [](int) { TORCH_CHECK(false, "boom"); };
  EXPECT_THROW(conv(cache, params, false), c10::Error);
  EXPECT_EQ(conv.ran.back(), 1);  // the unexpected error stopped the loop at the first candidate
  int cached = -1;
  EXPECT_FALSE(cache.find(params, &cached));
}

}  // namespace
