// Module objects: the single-phase entry points of the extension modules and
// the routine through which every registration step adds an object.
//
// ModuleEntry is the process-wide state of one entry point (PyInit_*):
//   1. The first interpreter that runs the entry is recorded; any other
//      interpreter gets ImportError (sub-interpreters are not supported).
//   2. The module object built by the first successful run is remembered and
//      returned by every later run, so a re-import after the module was
//      removed from sys.modules yields the identical object and registers
//      nothing again. (The definition has m_size 0, which makes the
//      interpreter call the entry again on such a re-import.)
//   3. Otherwise a module is created from the definition and the registration
//      steps run in order; the first failing step fails the import with its
//      error and the half-filled module is dropped, so a later import starts
//      afresh.
// The entry runs under the entry guard: a C++ exception in a step becomes the
// internal-failure exception.
//
// Thread safety: entries run with the interpreter lock held (the import
// machinery guarantees it); the recorded interpreter id and the module cell
// are atomic.
#ifndef ZORBE_PYTHON_MODULE_H_
#define ZORBE_PYTHON_MODULE_H_

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "zorbe/python/cell.h"
#include "zorbe/python/error.h"
#include "zorbe/python/instance.h"

namespace zorbe::python {

// Adds `value` (borrowed) under `name`: reads the module's `__all__`
// (creating an empty list when absent), appends the name, then sets the
// attribute.
Result<void> add_to_module(PyObject* module, const char* name, PyObject* value);

// Adds a built-in function made from `def` (static lifetime) with the module
// as its self and the module's name as its `__module__`.
Result<void> add_function(PyObject* module, PyMethodDef* def);

// Adds the type object of a native class under its short name.
template <class T>
Result<void> add_class(PyObject* module, PyClass<T>& cls) {
  ZORBE_PY_TRY(PyTypeObject * type, cls.type());
  return add_to_module(module, cls.spec().name, reinterpret_cast<PyObject*>(type));
}

// One registration step: adds its objects to the module.
using RegistrationStep = Result<void> (*)(PyObject* module);

class ModuleEntry {
 public:
  // `def` has static lifetime and m_size 0.
  constexpr explicit ModuleEntry(PyModuleDef* def) noexcept : def_(def) {}
  ModuleEntry(const ModuleEntry&) = delete;
  ModuleEntry& operator=(const ModuleEntry&) = delete;

  // Runs the entry point: the module (new reference) or nullptr with the
  // exception set.
  PyObject* init(std::initializer_list<RegistrationStep> steps) noexcept;

 private:
  Result<Ref> init_body(std::initializer_list<RegistrationStep> steps);

  PyModuleDef* def_;
  std::atomic<std::int64_t> interpreter_id_{-1};
  ObjectCell module_;
};

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_MODULE_H_
