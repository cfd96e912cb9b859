/*
 * Checks ScopedEnv on the real process environment, with variables that start out set, empty and
 * absent. The inner block ends the object, so the checks after it see what it leaves behind.
 */
#include "zorbe/testing/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorbe::testing {
namespace {

// Keeps an absent variable (nullopt) apart from an empty one.
std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(ScopedEnvTest, RestoresValuesAndAbsenceInReverseOrder) {
  ::setenv("ZORBE_ENV_TEST_SET", "before", 1);
  ::setenv("ZORBE_ENV_TEST_EMPTY", "", 1);
  ::unsetenv("ZORBE_ENV_TEST_ABSENT");
  {
    ScopedEnv env;
    env.set("ZORBE_ENV_TEST_SET", "one").set("ZORBE_ENV_TEST_SET", "two");  // changed twice
    env.unset("ZORBE_ENV_TEST_EMPTY");
    env.set("ZORBE_ENV_TEST_ABSENT", "new");
    EXPECT_EQ(get("ZORBE_ENV_TEST_SET"), "two");
    EXPECT_EQ(get("ZORBE_ENV_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(get("ZORBE_ENV_TEST_ABSENT"), "new");

    env.restore();  // early, then used again
    EXPECT_EQ(get("ZORBE_ENV_TEST_SET"), "before");
    // restore() emptied the log, so this change saves "before" anew.
    env.unset("ZORBE_ENV_TEST_SET");
    EXPECT_EQ(get("ZORBE_ENV_TEST_SET"), std::nullopt);
  }
  EXPECT_EQ(get("ZORBE_ENV_TEST_SET"), "before");
  // Empty again, not absent: the saved empty string must be set back.
  EXPECT_EQ(get("ZORBE_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(get("ZORBE_ENV_TEST_ABSENT"), std::nullopt);
  ::unsetenv("ZORBE_ENV_TEST_SET");
  ::unsetenv("ZORBE_ENV_TEST_EMPTY");
}

}  // namespace
}  // namespace zorbe::testing
