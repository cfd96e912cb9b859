/*
 * Table tests for two string predicates, is_python_builtin and is_python_identifier; each row
 * pairs an input with the expected answer, and a failing row prints its text.
 */
#include "zorbe/notebook/names.h"

#include <gtest/gtest.h>

#include <string>

namespace zorbe::notebook {
namespace {

TEST(IsPythonBuiltin, MatchesWholeNamesExactly) {
  struct Case {
    std::string name;
    bool builtin;
  };
  // Near misses matter here: other letter case, a trailing space, a prefix and an extra letter
  // must all fail. The explicit length 4 keeps the NUL byte in the string, so a comparison that
  // stops at NUL would wrongly match len.
  const Case cases[] = {
      {"print", true},           {"id", true},          {"__name__", true},
      {"__spec__", true},        {"None", true},        {"PendingDeprecationWarning", true},
      {"ArithmeticError", true}, {"zip", true},         {"__build_class__", true},
      {"Print", false},          {"print ", false},     {"exit", false},
      {"quit", false},           {"ExceptionGroup", false}, {"BaseExceptionGroup", false},
      {"__file__", false},       {"", false},           {std::string("len\0", 4), false},
      {"pri", false},            {"zipp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_python_builtin(c.name), c.builtin) << c.name;
}

TEST(IsPythonIdentifier, FollowsUnicodeProperties) {
  struct Case {
    std::string text;
    bool identifier;
  };
  // Keywords count as identifiers, since only the characters are judged. The superscript two is
  // accepted after a letter but not as the first character.
  const Case cases[] = {
      {"_", true},        {"_x1", true},      {"x1", true},
      {"é", true},        {"x²", true},       {"class", true},
      {"None", true},     {"ⅰx", true},       // Nl letter number is Alphabetic
      {"xⅣ", true},       {"a١", true},       // Arabic-Indic digit, Nd
      {"", false},        {"1x", false},      {"²", false},
      {"a-b", false},     {"a b", false},     {"a.b", false},
      {"x\xff", false},   {"\xc3", false},    // not UTF-8
      {std::string("a\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_python_identifier(c.text), c.identifier) << c.text;
}

}  // namespace
}  // namespace zorbe::notebook
