#include "zorbe/python/module.h"

namespace zorbe::python {

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &all) < 0) return -1;
  if (all == nullptr) {
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name == nullptr ? -1 : PyList_Append(all, py_name);
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace zorbe::python
