// `notebook_source_dependencies(sources)`: which cells of a notebook must be
// deployed so that its last cell finds every name it needs.
//
// The planner selects the last cell and everything it depends on; every name
// the selected cells require is then made a requirement of the last cell and
// the planning repeats until that set of names stops growing (a later cell
// may redefine a name that an earlier selected cell needs). A selected cell
// that does not parse, or required names that no selected cell defines, are
// reported as ValueError.
//
// The loop re-plans every cell in every pass; the analyses are memoised per
// call, so each source is parsed once.
//
// Needs the interpreter lock, which it keeps for the whole call.
#pragma once

#include <Python.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "zorbe/python/error.h"

namespace zorbe::notebook {

// The positions of the selected cells in notebook order, or the text of the
// ValueError; the outer error is a Python exception raised meanwhile (Ctrl-C).
python::Result<std::expected<std::vector<std::size_t>, std::string>> notebook_source_dependencies(
    std::vector<std::string> sources);

// Registration step of `_native`: adds the Python function
// `notebook_source_dependencies` (text signature "(sources)").
python::Result<void> add_notebook_source_dependencies(PyObject* module);

}  // namespace zorbe::notebook
