#pragma once
// Settings that reach the native op libraries from outside: environment
// variables and values of PyTorch's per-thread store of Python objects.

#include <pybind11/pybind11.h>
#include <torch/csrc/PyInterpreter.h>

#include <c10/util/Exception.h>

#include <cctype>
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

// A switch, by the package's one rule for boolean environment variables (the
// Python side reads its own by the same rule, zolvane.utils.states): 1, true,
// yes or on turn it on and 0, false, no or off turn it off, in any case and with
// surrounding blanks ignored; empty or unset gives the default; any other text
// is refused (ValueError), naming the variable and its value.
template <>
inline std::optional<bool> getEnvVar<bool>(const std::string& key, std::optional<bool> defaultValue) {
  const auto text = getEnvText(key);
  if (!text) return defaultValue;
  const auto first = text->find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return defaultValue;
  const auto last = text->find_last_not_of(" \t\n\r\f\v");
  std::string word = text->substr(first, last - first + 1);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  TORCH_CHECK_VALUE(false, "environment variable ", key, " is set to \"", *text,
                    "\", which is not a switch: 1, true, yes or on turn it on, 0, false, no or off turn it off "
                    "(in any case), empty or unset leaves the default");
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
