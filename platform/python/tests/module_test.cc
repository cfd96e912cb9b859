// Module entries and the registration routine.
#include "zorbe/python/module.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/convert.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::eval;

// Builds modules from lists of registration steps and checks what a module entry does on repeated,
// failed and foreign-interpreter imports. init() runs the steps in the given order on one module
// and stops at the first failure. A successful module is remembered and handed out again, while a
// failed one is dropped and built anew on the next call. Steps report errors as results or by
// throwing. Each test file-level entry keeps its state between calls, so the tests use separate
// entries.
int step_runs = 0;

Result<void> add_alpha(PyObject* module) {
  ++step_runs;
  ZORBE_PY_TRY(Ref value, new_int(1));
  return add_to_module(module, "alpha", value.get());
}

Result<void> add_beta(PyObject* module) {
  ZORBE_PY_TRY(Ref value, new_str("b"));
  return add_to_module(module, "beta", value.get());
}

PyObject* answer(PyObject*, PyObject*) { return PyLong_FromLong(42); }
PyMethodDef answer_def = {"answer", &answer, METH_NOARGS, "answer()\n--\n\n"};

Result<void> add_answer(PyObject* module) { return add_function(module, &answer_def); }

// The steps supply the contents, so the definition has no method table. The module keeps a pointer
// to it, so it must have static lifetime.
PyModuleDef ok_def = {PyModuleDef_HEAD_INIT, "_entry_ok", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
constinit ModuleEntry ok_entry(&ok_def);

TEST_F(EmbeddedPythonTest, EntryRegistersInOrderAndRemembersTheModule) {
  int runs_before = step_runs;
  // Beta is listed before alpha on purpose: __all__ must follow the order of the steps, not the
  // alphabet.
  Ref first = Ref::steal(ok_entry.init({&add_beta, &add_alpha, &add_answer}));
  ASSERT_TRUE(first) << testing::describe(Error::fetch());
  Ref second = Ref::steal(ok_entry.init({&add_beta, &add_alpha, &add_answer}));
  ASSERT_TRUE(second);
  EXPECT_EQ(first.get(), second.get());
  // Two calls to init() raised the count by one, so the second returned the remembered module
  // without running its steps.
  EXPECT_EQ(step_runs, runs_before + 1);
  testing::Names names = {{"m", first.get()}};
  EXPECT_EQ(eval("(m.__name__, m.__doc__, m.__all__, m.alpha, m.beta)", names),
            "('_entry_ok', '', ['beta', 'alpha', 'answer'], 1, 'b')");
  EXPECT_EQ(eval("(m.answer(), m.answer.__module__, m.answer.__self__ is m, m.answer.__text_signature__)", names),
            "(42, '_entry_ok', True, '()')");
  EXPECT_EQ(eval("m.answer(1)", names), "TypeError: _entry_ok.answer() takes no arguments (1 given)");
}

// Counts over the whole process, so the first call fails and later ones succeed. The retry test
// depends on being the one that makes that first call.
int flaky_calls = 0;
Result<void> flaky(PyObject* module) {
  if (++flaky_calls == 1) return std::unexpected(Error::runtime_error("first attempt fails"));
  return add_to_module(module, "flaky", Py_None);
}
Result<void> throws(PyObject*) { throw std::runtime_error("step broke"); }
// Throws a text of its own, so a test can tell from the message whether this step was reached.
Result<void> never(PyObject*) { throw std::logic_error("a step after a failure ran"); }

PyModuleDef retry_def = {PyModuleDef_HEAD_INIT, "_entry_retry", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
constinit ModuleEntry retry_entry(&retry_def);
PyModuleDef broken_def = {PyModuleDef_HEAD_INIT, "_entry_broken", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
constinit ModuleEntry broken_entry(&broken_def);

TEST_F(EmbeddedPythonTest, FailedStepFailsTheEntryAndAFreshModuleIsBuiltNextTime) {
  // flaky fails on its first call. Seeing its message rather than the one from `never` proves that
  // the third step was skipped.
  PyObject* failed = retry_entry.init({&add_alpha, &flaky, &never});
  ASSERT_EQ(failed, nullptr);
  EXPECT_EQ(testing::describe(Error::fetch()), "RuntimeError: first attempt fails");
  // flaky now succeeds, so the run goes on to `never`, which fails it.
  Ref module = Ref::steal(retry_entry.init({&add_alpha, &flaky, &never}));
  // The third step is `never` only for the failing run.
  ASSERT_EQ(module.get(), nullptr);
  EXPECT_EQ(testing::describe(Error::fetch()), "InternalError: a step after a failure ran");
  module = Ref::steal(retry_entry.init({&add_alpha, &flaky}));
  ASSERT_TRUE(module);
  // alpha was added in all three attempts but is listed once, so the last attempt started from a
  // new module.
  EXPECT_EQ(eval("m.__all__", {{"m", module.get()}}), "['alpha', 'flaky']");
}

TEST_F(EmbeddedPythonTest, ExceptionInAStepBecomesTheInternalFailure) {
  EXPECT_EQ(broken_entry.init({&throws}), nullptr);
  EXPECT_EQ(testing::describe(Error::fetch()), "InternalError: step broke");
}

PyModuleDef sub_def = {PyModuleDef_HEAD_INIT, "_entry_sub", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
constinit ModuleEntry sub_entry(&sub_def);

TEST_F(EmbeddedPythonTest, SecondInterpreterGetsImportError) {
  Ref main_module = Ref::steal(sub_entry.init({&add_alpha}));
  ASSERT_TRUE(main_module);
  // Saved because Py_NewInterpreter makes the new interpreter's thread state current.
  PyThreadState* main_state = PyThreadState_Get();
  PyThreadState* sub_state = Py_NewInterpreter();
  ASSERT_NE(sub_state, nullptr);
  PyObject* module = sub_entry.init({&add_alpha});
  // The error belongs to the second interpreter, so it is turned into a C++ string before that
  // interpreter ends.
  std::string text = module == nullptr ? testing::describe(Error::fetch()) : "imported";
  Py_XDECREF(module);
  Py_EndInterpreter(sub_state);
  // Py_EndInterpreter leaves no current thread state. The main one has to be restored before any
  // further Python call, including the reference releases at the end of the test.
  PyThreadState_Swap(main_state);
  EXPECT_EQ(text, "ImportError: _entry_sub does not support sub-interpreters: it is already loaded by another interpreter");
  // The first interpreter keeps its module.
  Ref again = Ref::steal(sub_entry.init({&add_alpha}));
  EXPECT_EQ(again.get(), main_module.get());
}

TEST_F(EmbeddedPythonTest, AddToModuleKeepsAnExistingAllAndReportsErrors) {
  Ref module = Ref::steal(PyModule_New("m"));
  ASSERT_EQ(PyObject_SetAttrString(module.get(), "__all__", Ref::steal(Py_BuildValue("[s]", "x")).get()), 0);
  ASSERT_TRUE(add_to_module(module.get(), "y", Py_None).has_value());
  EXPECT_EQ(eval("m.__all__", {{"m", module.get()}}), "['x', 'y']");

  Ref frozen = Ref::steal(PyModule_New("frozen"));
  // A tuple cannot be appended to, so the name cannot be listed. The call must then fail without
  // leaving the attribute `y` on the module.
  ASSERT_EQ(PyObject_SetAttrString(frozen.get(), "__all__", Ref::steal(Py_BuildValue("(s)", "x")).get()), 0);
  auto failed = add_to_module(frozen.get(), "y", Py_None);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().matches(PyExc_SystemError));
  EXPECT_EQ(eval("hasattr(m, 'y')", {{"m", frozen.get()}}), "False");
}

}  // namespace
}  // namespace zorbe::python
