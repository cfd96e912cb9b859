/*
 * Starts a Python interpreter inside the test process and evaluates snippets in it, handing
 * everything back as text. The interpreter must be up before run() is called, since run() goes
 * straight to the C API. A Python error in a snippet is not thrown: it is fetched and returned as
 * text in place of the result.
 */
#include "zorbe/testing/embedded_python.h"

#include <stdexcept>

namespace zorbe::testing {

using python::Error;
using python::Ref;

namespace {

// A string comes back as it is and other objects as their repr, so 'ab' gives ab but ['ab'] gives
// ['ab']. The string needs a new reference because steal() takes one over and `object` is only
// borrowed.
std::string text_of(PyObject* object) {
  Ref text = Ref::steal(PyUnicode_Check(object) ? Py_NewRef(object) : PyObject_Repr(object));
  if (!text) return describe(Error::fetch());
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return describe(Error::fetch());
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void ensure_interpreter() {
  if (Py_IsInitialized()) return;
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = Py_InitializeFromConfig(&config);
  // Cleared before the status is looked at, so the failure path frees it too.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) throw std::runtime_error("cannot start the interpreter");
}

std::string describe(const Error& error) { return error.display(); }

std::string run(std::string_view statements, std::string_view expression, const Names& names) {
  // A fresh dictionary for each call: names bound by one run are not seen by the next.
  Ref globals = Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return describe(Error::fetch());
  }
  for (const auto& [name, value] : names) {
    if (PyDict_SetItemString(globals.get(), name.c_str(), value) < 0) return describe(Error::fetch());
  }
  if (!statements.empty()) {
    // One dictionary is both globals and locals, as at module level, so the expression sees what
    // the statements bound: "x = 2" and then "x + 1" returns 3.
    Ref done = Ref::steal(PyRun_String(std::string(statements).c_str(), Py_file_input, globals.get(), globals.get()));
    if (!done) return describe(Error::fetch());
  }
  Ref result = Ref::steal(PyRun_String(std::string(expression).c_str(), Py_eval_input, globals.get(), globals.get()));
  if (!result) return describe(Error::fetch());
  return text_of(result.get());
}

}  // namespace zorbe::testing
