#pragma once
// The one place where the native code binds PyTorch C++ APIs whose name, type or
// signature moved between releases.  Everything else calls these names.

#include <ATen/Context.h>
#include <ATen/ThreadLocalPythonObjects.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/enum_tag.h>

#include <optional>
#include <string>

namespace zolvane::compat {

// Op tags: at::Tag enumerators are generated from a sorted list, so their numeric
// values change between releases.  The GEMM, timestep and attention ops ask
// compilers to keep the strides of their inputs as traced.
inline constexpr at::Tag kFixedStrideOrderTag = at::Tag::needs_fixed_stride_order;

// Reduced-precision reductions for 16-bit GEMMs: a three-way option in current
// releases (reduced precision with or without split-K, or neither); only "allowed
// with split-K" is the old `true`.
inline bool allowFP16ReductionCuBLAS() {
  return at::globalContext().allowFP16ReductionCuBLAS() ==
         at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK;
}
inline bool allowBF16ReductionCuBLAS() {
  return at::globalContext().allowBF16ReductionCuBLAS() ==
         at::CuBLASReductionOption::AllowReducedPrecisionWithSplitK;
}

// Older releases alerted here when deterministic algorithms were requested but
// CUBLAS_WORKSPACE_CONFIG did not make cuBLAS deterministic; current releases
// set up deterministic cuBLAS workspaces themselves and dropped the alert.
inline void alertCuBLASConfigNotDeterministic() {}

// PyTorch's per-thread store of Python objects.
inline bool tlsPythonObjectPresent(const std::string& key) {
  return at::impl::ThreadLocalPythonObjects::contains(key) &&
         at::impl::ThreadLocalPythonObjects::get(key) != nullptr;
}
inline const std::shared_ptr<c10::SafePyObject>& tlsPythonObject(const std::string& key) {
  return at::impl::ThreadLocalPythonObjects::get(key);
}

}  // namespace zolvane::compat
