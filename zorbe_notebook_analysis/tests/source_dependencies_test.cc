#include "zorbe/notebook/source_dependencies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbe/testing/embedded_python.h"

namespace zorbe::notebook {
namespace {

using Positions = std::vector<std::size_t>;

std::string missing(const std::string& names) {
  return "Notebook deployment cannot find source for: " + names +
         ". Define these names in earlier cells, or pass runtime values as function arguments.";
}

class SourceDependencies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zorbe::testing::ensure_interpreter(); }
  void TearDown() override { EXPECT_FALSE(PyErr_Occurred()) << "a Python error was left set"; }
};

TEST_F(SourceDependencies, SelectedCellsAndFailures) {
  struct Case {
    std::vector<std::string> sources;
    Positions selected;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{"x = 1"}, {0}, ""},
      {{"print(zeta)"}, {}, missing("zeta")},
      {{"x = 1", "y = 2", "print(x)"}, {0, 2}, ""},
      // The second pass adds the latest definition of a name an earlier
      // selected cell needs.
      {{"a = 1", "b = a", "a = 2", "print(b)"}, {0, 1, 2, 3}, ""},
      // Defined by a selected cell, even if only by the last one.
      {{"y = z", "z = 1\nprint(y)"}, {0, 1}, ""},
      {{"def (", "x = 1", "print(x)"}, {1, 2}, ""},
      {{"x = 1", "print(x"}, {}, "SyntaxError: '(' was never closed at byte offset 5"},
      // Missing names sorted, each once.
      {{"print(b, a)", "print(a, b, c)"}, {}, missing("a, b, c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources.empty() ? "(none)" : c.sources.back());
    auto outcome = source_dependencies(c.sources);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome->has_value()) << outcome->error();
      EXPECT_EQ(**outcome, c.selected);
    } else {
      ASSERT_FALSE(outcome->has_value());
      EXPECT_EQ(outcome->error(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorbe::notebook
