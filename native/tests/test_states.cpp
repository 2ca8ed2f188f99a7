#include <gtest/gtest.h>

#include <cstdlib>

#include "common/states.h"

namespace {

TEST(EnvSwitch, UnsetGivesDefaultSetIsTrueOnlyForOne) {
  const char* key = "ZOLVANE_TEST_STATES_SWITCH";
  ::unsetenv(key);
  EXPECT_EQ(zolvane::utils::getEnvVar<bool>(key, std::nullopt), std::nullopt);
  EXPECT_EQ(zolvane::utils::getEnvVar<bool>(key, true), std::optional<bool>(true));
  for (const auto& [text, expected] : {std::pair{"1", true}, {"0", false}, {"", false}, {"true", false}, {"11", false}}) {
    ::setenv(key, text, 1);
    EXPECT_EQ(zolvane::utils::getEnvVar<bool>(key, true), std::optional<bool>(expected)) << "text=" << text;
  }
  ::unsetenv(key);
}

}  // namespace
