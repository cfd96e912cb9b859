// ExceptionClass: an exception class of the extension, made with
// PyErr_NewExceptionWithDoc once per loaded library on first use (a
// registration or the first raise, whichever comes first) and kept for the
// life of the process, so every module that registers it shares the object.
//
//   constinit python::ExceptionClass volume_rpc_error(
//       "_volume_native.VolumeRpcError", "Raised on ...", [] { return PyExc_RuntimeError; });
//   ZORBE_PY_CHECK(python::add_exception(module, volume_rpc_error));
//   return python::Error::with_args(volume_rpc_error.get(), std::move(args));
//
// The interpreter splits the qualified name at its last dot into
// `__module__` and `__name__`. A null doc gives `__doc__` None. Failing to
// create the class is an internal failure whose text begins
// "Failed to initialize new exception type." followed by the interpreter's
// error.
//
// Thread safety: get() needs the interpreter lock; concurrent first use
// keeps the first class created.
#ifndef ZORBE_PYTHON_EXCEPTION_CLASS_H_
#define ZORBE_PYTHON_EXCEPTION_CLASS_H_

#include <Python.h>

#include <cstring>

#include "zorbe/python/cell.h"
#include "zorbe/python/error.h"

namespace zorbe::python {

class ExceptionClass {
 public:
  using BaseGetter = PyObject* (*)();

  constexpr ExceptionClass(const char* qualified_name, const char* doc, BaseGetter base) noexcept
      : qualified_name_(qualified_name), doc_(doc), base_(base) {}
  ExceptionClass(const ExceptionClass&) = delete;
  ExceptionClass& operator=(const ExceptionClass&) = delete;

  // The class (borrowed), created on first use; throws InternalFailure when
  // it cannot be created.
  PyObject* get();

  const char* qualified_name() const noexcept { return qualified_name_; }
  // The part after the last dot.
  const char* short_name() const noexcept {
    const char* dot = std::strrchr(qualified_name_, '.');
    return dot == nullptr ? qualified_name_ : dot + 1;
  }

 private:
  const char* qualified_name_;
  const char* doc_;
  BaseGetter base_;
  ObjectCell cell_;
};

// Adds the class under its short name (through add_to_module).
Result<void> add_exception(PyObject* module, ExceptionClass& cls);

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_EXCEPTION_CLASS_H_
