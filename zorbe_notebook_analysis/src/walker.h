// Internal: the walk over a syntax tree that collects the names its module
// defines and requires, scope by scope (ModuleNameAnalyzer does the
// bookkeeping; this file knows the node kinds and which of their fields
// bind, read or open a scope).
//
// Requires the interpreter lock.
#ifndef ZORBE_NOTEBOOK_ANALYSIS_SRC_WALKER_H_
#define ZORBE_NOTEBOOK_ANALYSIS_SRC_WALKER_H_

#include <Python.h>

#include <optional>

#include "python_support.h"
#include "zorbe/notebook/module_name_analyzer.h"

namespace zorbe::notebook::internal {

// The names of the module whose tree is `root` (made by compile with
// PyCF_ONLY_AST). Nothing, with a Python error set, when a node lacks a
// field it must have or holds a name that is not a str: never the case for
// a tree the parser made.
std::optional<ScopeNames> walk_module_names(const Interpreter& py, PyObject* root);

}  // namespace zorbe::notebook::internal

#endif  // ZORBE_NOTEBOOK_ANALYSIS_SRC_WALKER_H_
