// An interpreter embedded in a GoogleTest binary, and helpers that run Python
// snippets against native callables built in the test.
//
// Every outcome is reduced to one text so cases fit in tables: the result's
// str() when it is a str, else its repr(); for a raised exception
// "{type qualname}: {str(exception)}".
//
// Thread safety: the test thread holds the interpreter lock throughout
// (tests that release it say so).
#ifndef ZORBE_TESTING_EMBEDDED_PYTHON_H_
#define ZORBE_TESTING_EMBEDDED_PYTHON_H_

#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::testing {

// Starts the interpreter on first call (isolated configuration: no
// environment variables, no user site); later calls do nothing. The thread
// that started it holds the interpreter lock afterwards and keeps it unless a
// test releases it.
void ensure_interpreter();

using Names = std::vector<std::pair<std::string, PyObject*>>;

// Runs `statements` (may be empty) and then evaluates `expression` in one
// fresh namespace holding `names`; returns the outcome text.
std::string run(std::string_view statements, std::string_view expression, const Names& names = {});
inline std::string eval(std::string_view expression, const Names& names = {}) {
  return run("", expression, names);
}

// The outcome text of a raised exception.
std::string describe(const python::Error& error);

// A fixture that starts the interpreter before its suite.
class EmbeddedPythonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_interpreter(); }
};

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_EMBEDDED_PYTHON_H_
