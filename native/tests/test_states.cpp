/*
 * Checks how getEnvVar<bool> reads a switch from the environment: known words give true or false,
 * blank or unset gives the caller's default, which may itself be absent, and other text throws
 * c10::ValueError. Both tests go through readWith, which changes the process environment, and
 * unset the variable at the end.
 */
#include <gtest/gtest.h>

#include <c10/util/Exception.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/states.h"

namespace {

constexpr const char* kKey = "ZOLVANE_TEST_STATES_SWITCH";

std::optional<bool> readWith(const char* text, std::optional<bool> defaultValue) {
  // nullptr means unset, as distinct from "", which sets an empty value.
  if (text == nullptr) {
    ::unsetenv(kKey);
  } else {
    ::setenv(kKey, text, 1);
  }
  return zolvane::utils::getEnvVar<bool>(kKey, defaultValue);
}

TEST(EnvSwitch, UsualSpellingsInAnyCaseEmptyOrUnsetGivesTheDefault) {
  // nullopt marks the rows where the default must come back.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true},      {"true", true},   {"TRUE", true},  {"True", true},   {"yes", true},   {"YES", true},
      {"on", true},     {"On", true},     {" 1\n", true},  {"0", false},     {"false", false}, {"FALSE", false},
      {"no", false},    {"No", false},    {"off", false},  {"OFF", false},   {"\toff ", false}, {"", std::nullopt},
      {"  ", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Building a std::string from nullptr is undefined, hence the placeholder.
    const std::string shown = text == nullptr ? "<unset>" : text;
    for (const std::optional<bool> defaultValue : {std::optional<bool>(), std::optional<bool>(true),
                                                   std::optional<bool>(false)}) {
      EXPECT_EQ(readWith(text, defaultValue), expected.has_value() ? expected : defaultValue) << "text=" << shown;
    }
  }
  ::unsetenv(kKey);
}

TEST(EnvSwitch, AnyOtherTextIsRefusedNamingTheVariableAndItsValue) {
  // Near misses: "11" and "tru e" show that the whole text must match and that inner spaces are
  // kept.
  for (const char* text : {"maybe", "0ff", "11", "2", "y", "n", "enabled", "-1", "tru e"}) {
    try {
      readWith(text, false);
      ADD_FAILURE() << "accepted text=" << text;
    } catch (const c10::ValueError& e) {
      const std::string message = e.what_without_backtrace();
      EXPECT_NE(message.find(std::string("environment variable ") + kKey + " is set to \"" + text +
                             "\", which is not a switch"),
                std::string::npos)
          << message;
    }
  }
  ::unsetenv(kKey);
}

}  // namespace
