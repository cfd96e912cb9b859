// Which cells of a notebook must be deployed so that its last cell finds
// every name it needs.
//
// The planner selects the last cell and everything it depends on; every name
// the selected cells require is then made a requirement of the last cell and
// the planning repeats until that set of names stops growing (a later cell
// may redefine a name that an earlier selected cell needs). A selected cell
// that does not parse, or required names that no selected cell defines, end
// it with a text for the caller's ValueError:
//   "SyntaxError: ... at byte offset N" (the first such cell in notebook order)
//   "Notebook deployment cannot find source for: a, b. Define these names in
//    earlier cells, or pass runtime values as function arguments."
//
// The loop re-plans every cell in every pass; the analyses are memoised per
// call, so each source is parsed once.
//
// Needs the interpreter lock, as the analysis does.
#ifndef ZORBE_NOTEBOOK_SOURCE_DEPENDENCIES_H_
#define ZORBE_NOTEBOOK_SOURCE_DEPENDENCIES_H_

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "zorbe/python/error.h"

namespace zorbe::notebook {

// The positions of the selected cells in notebook order, or the failure text.
using SourceSelection = std::expected<std::vector<std::size_t>, std::string>;

// The outer error is a Python exception raised meanwhile (Ctrl-C, an
// exception from a signal handler). No sources select nothing.
python::Result<SourceSelection> source_dependencies(std::vector<std::string> sources);

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_SOURCE_DEPENDENCIES_H_
