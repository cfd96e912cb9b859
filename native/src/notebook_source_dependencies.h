// `notebook_source_dependencies(sources)`: which cells of a notebook must be
// deployed so that its last cell finds every name it needs
// (zorbe/notebook/source_dependencies.h). The two failures of the selection
// are raised as ValueError; Ctrl-C and other exceptions raised meanwhile as
// themselves.
//
// Needs the interpreter lock, which it keeps for the whole call.
#ifndef ZORBE_NATIVE_SRC_NOTEBOOK_SOURCE_DEPENDENCIES_H_
#define ZORBE_NATIVE_SRC_NOTEBOOK_SOURCE_DEPENDENCIES_H_

#include <Python.h>

#include "zorbe/python/error.h"

namespace zorbe::notebook::py {

// Registration step of `_native`: adds the Python function
// `notebook_source_dependencies` (text signature "(sources)").
python::Result<void> add_notebook_source_dependencies(PyObject* module);

}  // namespace zorbe::notebook::py

#endif  // ZORBE_NATIVE_SRC_NOTEBOOK_SOURCE_DEPENDENCIES_H_
