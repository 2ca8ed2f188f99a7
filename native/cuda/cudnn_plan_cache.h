#pragma once
// Least-recently-used cache of execution plans, one per host thread on the graph
// path.  The capacity comes from TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT: negative
// disables caching, 0 means unlimited, positive bounds the entry count.
#include <c10/util/Exception.h>
#include <cuda_runtime_api.h>

#include <cstdlib>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cuda/cudnn_utils.h"

namespace zolvane::cuda::cudnn {

constexpr int kDefaultLRUCacheLimit = 10000;

// Parses the limit like std::stoi (leading blanks and a sign allowed, trailing
// characters ignored); unset gives the default, unparseable text warns once per
// call and gives the default.
inline int parseLRUCacheLimit(const char* text) {
  if (text == nullptr) {
    return kDefaultLRUCacheLimit;
  }
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  TORCH_WARN("invalid TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT,", " using default LRU cache limit of ",
             kDefaultLRUCacheLimit, " entries.");
  return kDefaultLRUCacheLimit;
}

// Read once per process.
inline int getLRUCacheLimit() {
  static const int limit = parseLRUCacheLimit(std::getenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT"));
  return limit;
}

template <typename T, typename KeyType>
struct BenchmarkCache {
  using LimitFn = int (*)();

  explicit BenchmarkCache(LimitFn limit = &getLRUCacheLimit) : limit_(limit) {}

  // Recency order, least recently used at the front; used only with a positive
  // limit.
  std::list<KeyType> engine_cache_order;
  std::unordered_map<KeyType, std::pair<T, typename std::list<KeyType>::iterator>,
                     ParamsWrapperHash<KeyType>>
      engine_cache;

  // The cached value or null; valid until the next update or erase.
  T* find(const KeyType& key) {
    const int lru_cache_limit = limit_();
    if (lru_cache_limit < 0) {
      return nullptr;
    }
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      return nullptr;
    }
    if (lru_cache_limit) {
      // Refresh: the hit becomes the most recently used.
      T value = it->second.first;
      auto engine_cache_order_size = engine_cache_order.size();
      auto order_it = it->second.second;
      TORCH_INTERNAL_ASSERT(*order_it == key,
                            "CUDNN V8 LRU Cache Corrupted (found key mismatches list). Please report a bug to PyTorch.");
      TORCH_INTERNAL_ASSERT(
          engine_cache_order_size == engine_cache.size(),
          "CUDNN V8 LRU Cache Corrupted (found list vs. map size mismatch). Please report a bug to PyTorch.");
      engine_cache_order.erase(order_it);
      engine_cache_order.push_back(key);
      engine_cache.erase(key);
      engine_cache.emplace(key, std::make_pair(std::move(value), --engine_cache_order.end()));
      it = engine_cache.find(key);
      TORCH_INTERNAL_ASSERT(
          *(it->second.second) == key,
          "CUDNN V8 LRU Cache Corrupted (refresh list vs. map key mismatch). Please report a bug to PyTorch.");
      TORCH_INTERNAL_ASSERT(engine_cache_order.size() <= static_cast<size_t>(lru_cache_limit),
                            "CUDNN V8 LRU Cache Corrupted (refresh size exceeds limit: ", lru_cache_limit,
                            " please report a bug to PyTorch.");
      TORCH_INTERNAL_ASSERT(
          engine_cache_order_size == engine_cache_order.size(),
          "CUDNN V8 LRU Cache Corrupted (list size unexpectedly changed). Please report a bug to PyTorch.");
    }
    return &(it->second.first);
  }

  void update(const KeyType& key, const T& results) {
    const int lru_cache_limit = limit_();
    if (lru_cache_limit < 0) {
      return;
    }
    if (lru_cache_limit == 0) {
      engine_cache.erase(key);
      engine_cache.emplace(key, std::make_pair(results, engine_cache_order.end()));
      return;
    }
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      TORCH_INTERNAL_ASSERT(
          engine_cache_order.size() == engine_cache.size(),
          "CUDNN V8 LRU Cache Corrupted (list vs. map size mismatch). Please report a bug to PyTorch.");
      if (engine_cache_order.size() >= static_cast<size_t>(lru_cache_limit)) {
        auto erased = engine_cache.erase(engine_cache_order.front());
        TORCH_INTERNAL_ASSERT(
            erased == 1,
            "CUDNN V8 LRU Cache Corrupted (eviction key not in map). Please report a bug to PyTorch.");
        engine_cache_order.pop_front();
      }
    } else {
      TORCH_INTERNAL_ASSERT(
          *(it->second.second) == key,
          "CUDNN V8 LRU Cache Corrupted (list iterator key mismatch). Please report a bug to PyTorch.");
      engine_cache_order.erase(it->second.second);
    }
    engine_cache_order.push_back(key);
    engine_cache.erase(key);
    engine_cache.emplace(key, std::make_pair(results, --engine_cache_order.end()));
    TORCH_INTERNAL_ASSERT(
        *(engine_cache.find(key)->second.second) == key,
        "CUDNN V8 LRU Cache Corrupted (updated list vs. map key mismatch). Please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(engine_cache_order.size() <= static_cast<size_t>(lru_cache_limit),
                          "CUDNN V8 LRU Cache Corrupted (updated size exceeds limit: ", lru_cache_limit,
                          " please report a bug to PyTorch.");
  }

  // Drops the entry of a key, so that a plan whose run failed is searched anew
  // on the next call instead of failing for the life of the thread.
  void erase(const KeyType& key) {
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      return;
    }
    if (it->second.second != engine_cache_order.end()) {
      engine_cache_order.erase(it->second.second);
    }
    engine_cache.erase(it);
  }

 private:
  LimitFn limit_;
};

// Runs the plan cached for key, if any, on a copy (the cached entry may move
// during the run).  Returns true when it ran.  Out of memory returns false, so
// the caller searches again (the entry stays until the search replaces it); any
// other failure drops the entry before the error propagates, so the next call
// searches anew instead of failing for the life of the thread.
template <typename T, typename KeyType, typename RunFn>
bool run_cached_plan(BenchmarkCache<T, KeyType>& cache, const KeyType& key, RunFn&& run) {
  T* cached = cache.find(key);
  if (cached == nullptr) {
    return false;
  }
  const T plan = *cached;
  try {
    run(plan);
    return true;
  } catch (const c10::OutOfMemoryError&) {
    (void)cudaGetLastError();
  } catch (...) {
    cache.erase(key);
    throw;
  }
  return false;
}

}  // namespace zolvane::cuda::cudnn
