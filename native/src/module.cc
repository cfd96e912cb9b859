// Entry points of the extension: `_native` and `_volume_native`.
#include <Python.h>

#include "zorbe/python/module.h"

namespace {

PyModuleDef native_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
PyModuleDef volume_def = {
    PyModuleDef_HEAD_INIT, "_volume_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native() { return PyModule_Create(&native_def); }
PyMODINIT_FUNC PyInit__volume_native() { return PyModule_Create(&volume_def); }
