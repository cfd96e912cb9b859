// The entry guard: values, Python errors and C++ failures at the boundary.
#include "zorbe/python/guard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/convert.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::eval;
using testing::run;

// Drives one native function through the ways a guarded call can end and checks what Python sees
// for each. The integer passed to f selects the enumerator by position, so f(0) returns a value
// and f(7) throws with a Python error already pending; reordering the enumerators changes the
// meaning of the numbers in the tests. Later tests cover the guards that return integers, and how
// errors are fetched and displayed as text.
enum class Outcome : long { kValue, kPythonError, kRuntimeError, kBadAlloc, kNonStd, kEmptyText, kNoObject, kPending };

PyObject* outcome(PyObject*, PyObject* arg) {
  return guard([&]() -> Result<Ref> {
    switch (static_cast<Outcome>(PyLong_AsLong(arg))) {
      case Outcome::kValue:
        return new_str("fine");
      case Outcome::kPythonError:
        return std::unexpected(Error::value_error("bad value"));
      case Outcome::kRuntimeError:
        throw std::runtime_error("broken invariant");
      case Outcome::kBadAlloc:
        throw std::bad_alloc();
      case Outcome::kNonStd:
        throw 42;
      case Outcome::kEmptyText:
        throw InternalFailure("");
      case Outcome::kNoObject:
        // An empty Ref is a success without an object. Returning plain null with no error set
        // would break the C API's contract, so guard raises an InternalError instead.
        return Ref();
      case Outcome::kPending:
        // Leaves the error indicator set and then throws, so guard meets two failures at once. The
        // KeyError is expected to survive as the context of the InternalError.
        PyErr_SetString(PyExc_KeyError, "left behind");
        throw InternalFailure("after a Python error");
    }
    return none();
  });
}

// The function object keeps a pointer to this definition, so it must outlive every function made
// from it.
PyMethodDef outcome_def = {"outcome", &outcome, METH_O, nullptr};

TEST_F(EmbeddedPythonTest, GuardTurnsEveryFailureIntoAnException) {
  Ref f = Ref::steal(PyCFunction_NewEx(&outcome_def, nullptr, nullptr));
  testing::Names names = {{"f", f.get()}};
  EXPECT_EQ(eval("f(0)", names), "fine");
  EXPECT_EQ(eval("f(1)", names), "ValueError: bad value");
  EXPECT_EQ(eval("f(2)", names), "InternalError: broken invariant");
  EXPECT_EQ(eval("f(3)", names), "MemoryError: ");
  // A thrown int carries no text, and an InternalFailure with an empty text has nothing to show,
  // so f(4) and f(5) share one fallback message.
  EXPECT_EQ(eval("f(4)", names), "InternalError: internal failure in the native extension");
  EXPECT_EQ(eval("f(5)", names), "InternalError: internal failure in the native extension");
  EXPECT_EQ(eval("f(6)", names), "InternalError: native call returned no object and no error");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(EmbeddedPythonTest, InternalErrorDerivesDirectlyFromBaseException) {
  Ref f = Ref::steal(PyCFunction_NewEx(&outcome_def, nullptr, nullptr));
  // The inner handler would set caught to 'Exception' if InternalError derived from Exception. The
  // expected tuple therefore proves that the error passes an ordinary `except Exception` and is
  // stopped by BaseException.
  constexpr const char kCatch[] = R"(
try:
    try:
        f(2)
    except Exception:
        caught = 'Exception'
except BaseException as e:
    caught = (type(e).__module__, type(e).__name__, type(e).__bases__ == (BaseException,), e.args)
)";
  EXPECT_EQ(run(kCatch, "caught", {{"f", f.get()}}),
            "('zorbecompute._native', 'InternalError', True, ('broken invariant',))");
}

// Running out of memory is Python's MemoryError, which `except Exception`
// handles, as when the interpreter itself cannot allocate.
TEST_F(EmbeddedPythonTest, OutOfMemoryIsAMemoryError) {
  Ref f = Ref::steal(PyCFunction_NewEx(&outcome_def, nullptr, nullptr));
  constexpr const char kCatch[] = R"(
try:
    f(3)
except Exception as e:
    caught = (type(e) is MemoryError, e.args)
)";
  EXPECT_EQ(run(kCatch, "caught", {{"f", f.get()}}), "(True, ())");
  // A guard that returns a number signals failure with -1, the value the C API expects from a
  // length function, and leaves the error raised for the fetch below.
  EXPECT_EQ(guard_value<Py_ssize_t>([]() -> Result<Py_ssize_t> { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(testing::describe(Error::fetch()), "MemoryError: ");
}

TEST_F(EmbeddedPythonTest, InternalErrorIsOneClassPerProcess) {
  Ref f = Ref::steal(PyCFunction_NewEx(&outcome_def, nullptr, nullptr));
  constexpr const char kTwice[] = R"(
def kind(n):
    try:
        f(n)
    except BaseException as e:
        return type(e)
)";
  // The chained `is` compares three objects: the types caught from two different failures and the
  // one native code gets from internal_error_type().
  EXPECT_EQ(run(kTwice, "kind(2) is kind(4) is t", {{"f", f.get()}, {"t", internal_error_type()}}), "True");
}

TEST_F(EmbeddedPythonTest, PendingPythonErrorBecomesTheContext) {
  Ref f = Ref::steal(PyCFunction_NewEx(&outcome_def, nullptr, nullptr));
  constexpr const char kCatch[] = R"(
try:
    f(7)
except BaseException as e:
    caught = (str(e), repr(e.__context__))
)";
  EXPECT_EQ(run(kCatch, "caught", {{"f", f.get()}}), "('after a Python error', \"KeyError('left behind')\")");
}

TEST_F(EmbeddedPythonTest, GuardValueAndStatusReturnTheirErrorValues) {
  EXPECT_EQ(guard_value<Py_ssize_t>([]() -> Result<Py_ssize_t> { return 3; }), 3);
  EXPECT_EQ(guard_value<Py_ssize_t>([]() -> Result<Py_ssize_t> { throw std::runtime_error("len"); }), -1);
  Error raised = Error::fetch();
  EXPECT_EQ(testing::describe(raised), "InternalError: len");
  EXPECT_EQ(guard_status([]() -> Result<void> { return {}; }), 0);
  EXPECT_EQ(guard_status([]() -> Result<void> { return std::unexpected(Error::type_error("t")); }), -1);
  EXPECT_EQ(testing::describe(Error::fetch()), "TypeError: t");
}

TEST_F(EmbeddedPythonTest, FetchWithoutRaisedExceptionIsASystemError) {
  // The precondition matters: an error left over from earlier would be fetched in place of the
  // SystemError that stands for a missing one.
  ASSERT_FALSE(PyErr_Occurred());
  EXPECT_EQ(testing::describe(Error::fetch()), "SystemError: error return without exception set");
}

TEST_F(EmbeddedPythonTest, ErrorDisplayFormsOfExceptions) {
  constexpr const char kClasses[] = R"(
class Outer:
    class Inner(Exception): pass
class BadStr(Exception):
    def __str__(self): raise RuntimeError('no')
)";
  Ref globals = Ref::steal(PyDict_New());
  // A new dict has no builtins, and the class statements as well as the names Exception and
  // RuntimeError are resolved through them.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  Ref done = Ref::steal(PyRun_String(kClasses, Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(done);
  // PyRun_String returns new references. They are held as raw pointers here and released at the
  // end of the test.
  PyObject* inner = PyRun_String("Outer.Inner", Py_eval_input, globals.get(), globals.get());
  PyObject* bad = PyRun_String("BadStr", Py_eval_input, globals.get(), globals.get());
  // The display uses the qualified name, so the nested class appears as Outer.Inner, not just
  // Inner.
  EXPECT_EQ(Error::with_message(inner, "text").display(), "Outer.Inner: text");
  // BadStr raises from its own __str__. The display falls back to a fixed text, and the check
  // further down confirms that the RuntimeError does not stay pending.
  EXPECT_EQ(Error::with_args(bad, Ref::steal(PyTuple_New(0))).display(), "BadStr: <exception str() failed>");
  EXPECT_EQ(Error::value_error("v").message(), "v");
  // Texts from outside need not be valid UTF-8; the error survives.
  Error pair = Error::with_text_args(inner, {"not_found", "no \xff such"});
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, encoded as ef bf bd. With two
  // arguments, str() of the exception is the repr of the tuple, hence the parentheses and quotes.
  EXPECT_EQ(pair.display(), "Outer.Inner: ('not_found', 'no \xef\xbf\xbd such')");
  EXPECT_EQ(Error::runtime_error("bad \xfe").message(), "bad \xef\xbf\xbd");
  EXPECT_FALSE(PyErr_Occurred());
  Py_DECREF(inner);
  Py_DECREF(bad);
}

}  // namespace
}  // namespace zorbe::python
