#pragma once
// Process-wide cache of the legacy path's forward algorithms, keyed by the
// convolution's parameters, and the loop that tries the cached algorithm, then
// the candidates, remembering the first one that ran.
#include <c10/util/Exception.h>
#include <ATen/cuda/Exceptions.h>
#include <cuda_runtime_api.h>

#include <mutex>
#include <unordered_map>

#include "cuda/cudnn_utils.h"

namespace zolvane::cuda::cudnn::legacy {

template <typename Record>
struct BenchmarkCache {
  std::mutex mutex;
  std::unordered_map<ConvolutionParams, Record, ParamsHash<ConvolutionParams>, ParamsEqual<ConvolutionParams>>
      map;

  bool find(const ConvolutionParams& params, Record* results) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = map.find(params);
    if (it == map.end()) {
      return false;
    }
    *results = it->second;
    return true;
  }

  void insert(const ConvolutionParams& params, const Record& results) {
    std::lock_guard<std::mutex> guard(mutex);
    map[params] = results;
  }

  void erase(const ConvolutionParams& params) {
    std::lock_guard<std::mutex> guard(mutex);
    map.erase(params);
  }
};

// Default-only mode skips the lookup (but still stores what ran).  A cached
// record that runs out of memory leads to a fresh search; one that fails
// otherwise is evicted before the error propagates, so a transient failure does
// not break that shape for the life of the process.  Candidates that fail in
// cuDNN or run out of memory are skipped.
template <typename Record, typename CandidatesFn, typename RunFn>
void try_all_algorithms(BenchmarkCache<Record>& cache,
                        const ConvolutionParams& params,
                        bool only_default,
                        CandidatesFn&& candidates,
                        RunFn&& run) {
  if (!only_default) {
    Record cached;
    if (cache.find(params, &cached)) {
      try {
        run(cached);
        return;
      } catch (const c10::OutOfMemoryError&) {
        (void)cudaGetLastError();
      } catch (...) {
        cache.erase(params);
        throw;
      }
    }
  }
  for (const auto& candidate : candidates()) {
    try {
      run(candidate);
      cache.insert(params, candidate);
      return;
    } catch (const c10::OutOfMemoryError&) {
      (void)cudaGetLastError();
    } catch (const c10::CuDNNError&) {
      (void)cudaGetLastError();
    }
  }
  TORCH_CHECK(false, "Unable to find a valid cuDNN algorithm to run convolution");
}

}  // namespace zolvane::cuda::cudnn::legacy
