/*
 * Creates a Python exception class on the first get(), keeps it in a cell for later calls, and
 * adds it to a module under its short name.
 */
#include "zorbe/python/exception_class.h"

#include "zorbe/python/module.h"

namespace zorbe::python {

PyObject* ExceptionClass::get() {
  auto made = cell_.get_or_init([this]() -> Result<Ref> {
    return check(PyErr_NewExceptionWithDoc(qualified_name_, doc_, base_(), nullptr));
  });
  if (!made) throw InternalFailure("Failed to initialize new exception type.: " + made.error().display());
  return *made;
}

Result<void> add_exception(PyObject* module, ExceptionClass& cls) {
  return add_to_module(module, cls.short_name(), cls.get());
}

}  // namespace zorbe::python
