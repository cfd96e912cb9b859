// Helpers for building the extension modules' module objects.
#pragma once

#include <Python.h>

namespace zorbe::python {

// Appends `name` to the module's `__all__` (created empty when absent) and
// sets the attribute. Steals nothing; returns -1 with a Python error set.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace zorbe::python
