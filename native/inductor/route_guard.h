#pragma once
// Guard around a specialised GEMM route (fp8 _scaled_mm, int8 _int_mm) that may
// refuse its operands: only errors that say "this route does not take these
// operands" switch to the dense fallback; device faults and out-of-memory pass.

#include <c10/util/Exception.h>

#include <string_view>

namespace zolvane::inductor {

inline bool routeDoesNotApply(const c10::Error& error) {
  if (dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr) return false;
  if (dynamic_cast<const c10::AcceleratorError*>(&error) != nullptr) return false;
  if (dynamic_cast<const c10::DistError*>(&error) != nullptr) return false;
  // Library status failures surface as plain errors starting with "CUDA error";
  // of those only "not supported" is a refusal of the operands.
  const std::string_view message = error.msg();
  if (message.rfind("CUDA error", 0) == 0) return message.find("NOT_SUPPORTED") != std::string_view::npos;
  return true;
}

template <typename Route, typename Fallback>
auto runRouteOr(Route&& route, Fallback&& fallback) -> decltype(route()) {
  try {
    return route();
  } catch (const c10::Error& error) {
    if (!routeDoesNotApply(error)) throw;
  }
  return fallback();
}

}  // namespace zolvane::inductor
