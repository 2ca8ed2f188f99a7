#pragma once
// Settings that reach the native op libraries from outside: environment
// variables and values of PyTorch's per-thread store of Python objects.

#include <pybind11/pybind11.h>
#include <torch/csrc/PyInterpreter.h>

#include <c10/util/Exception.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/torch_compat.h"

namespace zolvane::utils {

// Raw text of an environment variable; std::nullopt when it is unset.
inline std::optional<std::string> getEnvText(const std::string& key) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

template <typename T>
std::optional<T> getEnvVar(const std::string& key, std::optional<T> defaultValue);

// A switch: an unset variable gives the default; a set variable is true exactly
// when its text is "1".
template <>
inline std::optional<bool> getEnvVar<bool>(const std::string& key, std::optional<bool> defaultValue) {
  const auto text = getEnvText(key);
  if (!text) return defaultValue;
  return *text == "1";
}

// Reads a value that Python code put into PyTorch's per-thread object store
// (torch._C._stash_obj_in_tls).  An absent entry gives the default without
// taking the interpreter lock; `None` gives nullopt when `accept_none`, else the
// default; anything else is converted with pybind11's converting cast (bool:
// truth value 0 or 1; int: an integer that fits, floats refused).
template <typename T>
std::optional<T> getTLSPythonValue(const std::string& key, std::optional<T> defaultValue, bool accept_none) {
  if (defaultValue && !compat::tlsPythonObjectPresent(key)) return defaultValue;
  pybind11::gil_scoped_acquire gil;
  const auto& holder = compat::tlsPythonObject(key);
  TORCH_CHECK(holder != nullptr, "TLS object ", key, " value is not set");
  auto object = pybind11::reinterpret_borrow<pybind11::object>(holder->ptr(getPyInterpreter()));
  if (object.is_none()) {
    if (accept_none) return std::nullopt;
    TORCH_CHECK(defaultValue.has_value(), "TLS object ", key, " is None");
    return defaultValue;
  }
  return object.cast<T>();
}

}  // namespace zolvane::utils
