/*
 * Tests the helpers that look through nested std::expected values, and json_quote. Failure
 * messages are compared in full; their levels count from 1 at the outermost expected. The error
 * types offer their text in different ways, or not at all, to cover each form of message.
 */
#include "zorbe/testing/expected.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "zorbe/testing/json.h"

namespace zorbe::testing {
namespace {

struct OuterError {
  // The prefix shows in the expected messages that to_string() was used and not the bare field.
  std::string to_string() const { return "outer: " + text; }
  std::string text;
};
struct InnerError {
  std::string message;
};
// Has no text to offer, so its message falls back to "(error)".
struct Opaque {};

using Inner = std::expected<std::unique_ptr<int>, InnerError>;
using Nested = std::expected<Inner, OuterError>;

TEST(ExpectedTest, NamesTheLevelAndTheErrorFound) {
  EXPECT_TRUE(has_value(Nested(Inner(std::make_unique<int>(1)))));
  EXPECT_FALSE(has_error(Nested(Inner(std::make_unique<int>(1)))));
  // The outer level holds a value here; the error sits in the inner one.
  EXPECT_TRUE(has_error(Nested(Inner(std::unexpected(InnerError{"no"})))));

  struct Case {
    ::testing::AssertionResult result;
    std::string message;
  };
  // An outer error fails has_error as well as has_value: it asks for an error at the innermost
  // level, which was never reached.
  const Case cases[] = {
      {has_value(Nested(std::unexpected(OuterError{"shut down"}))), "level 1 holds an error: outer: shut down"},
      {has_error(Nested(std::unexpected(OuterError{"shut down"}))), "level 1 holds an error: outer: shut down"},
      {has_value(Nested(Inner(std::unexpected(InnerError{"refused"})))), "level 2 holds an error: refused"},
      {has_error(Nested(Inner(std::make_unique<int>(1)))), "level 2 holds a value, not an error"},
      {has_value(std::expected<int, Opaque>(std::unexpected(Opaque{}))), "level 1 holds an error: (error)"},
      {has_value(std::expected<int, std::string>(std::unexpected("plain"))), "level 1 holds an error: plain"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.result.message(), c.message);
  }
}

TEST(ExpectedTest, AssertMacrosTakeTheInnermostValueOrError) {
  // A unique_ptr cannot be copied, so this also shows that the value is moved out.
  ZORBE_ASSERT_VALUE(std::unique_ptr<int> value, Nested(Inner(std::make_unique<int>(7))));
  EXPECT_EQ(*value, 7);
  ZORBE_ASSERT_ERROR(InnerError error, Nested(Inner(std::unexpected(InnerError{"refused"}))));
  EXPECT_EQ(error.message, "refused");
  int plain = 0;
  // The target may be an existing variable as well as a declaration. The extra parentheses keep
  // the comma of the template arguments from splitting the macro argument.
  ZORBE_ASSERT_VALUE(plain, (std::expected<int, std::string>(3)));
  EXPECT_EQ(plain, 3);

  EXPECT_FATAL_FAILURE(
      {
        ZORBE_ASSERT_VALUE(auto unused, (std::expected<int, std::string>(std::unexpected("gone"))));
        (void)unused;
      },
      "level 1 holds an error: gone");
}

TEST(JsonTest, QuotesEscapesAndPassesUtf8Through) {
  EXPECT_EQ(json_quote(""), R"("")");
  EXPECT_EQ(json_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_quote(std::string("\n\x01\x1f\0", 4)), R"("\u000a\u0001\u001f\u0000")");
  EXPECT_EQ(json_quote("é/\x7f"), "\"é/\x7f\"");
}

}  // namespace
}  // namespace zorbe::testing
