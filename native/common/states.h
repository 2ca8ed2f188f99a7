#pragma once
// Settings that reach the native op libraries from outside: environment
// variables (read here) and, in the CUDA library, values of PyTorch's per-thread
// store of Python objects.

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace zolvane::utils
