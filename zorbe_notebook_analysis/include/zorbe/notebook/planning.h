// Planning of notebook cells around anchor cells.
//
// `analyze_cells` analyses every cell (cell_analysis.h) and links each
// required name to the latest earlier cell that defines it, one edge per
// (defining cell, requiring cell) pair. `plan_notebook` then selects the cells
// to run around a set of anchors: the anchors alone, the anchors with
// everything they transitively depend on (`kUpstream`), or with everything
// that transitively depends on them (`kDownstream`).
//
// A cell that does not parse carries its error text in its report and takes
// part in linking through its seeds and expressions. The only failure is a
// Python exception raised while cells are analysed (Ctrl-C, an exception
// from a signal handler; signals are checked before each cell), which ends
// the analysis at once.
// Anchor ids that match no cell are ignored. Cell ids are expected to be
// unique; with repeated ids the later cell of an id wins every look-up, and
// edges are kept per requiring cell.
//
// As for cell_analysis.h, the caller must hold the interpreter lock.
#ifndef ZORBE_NOTEBOOK_PLANNING_H_
#define ZORBE_NOTEBOOK_PLANNING_H_

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorbe/notebook/cell_analysis.h"
#include "zorbe/notebook/records.h"

namespace zorbe::notebook {

// `cache` may be null; with one, texts analysed before are not parsed again.
python::Result<NotebookAnalysis> analyze_cells(std::span<const CellInput> cells,
                                               AnalysisCache* cache = nullptr);

python::Result<ExecutionPlan> plan_notebook(PlanRequest request, AnalysisCache* cache = nullptr);

// The positions (ascending) selected from one anchor, given the analysis of
// `cells`. `anchor` must be a valid position in `cells`.
std::set<std::uint64_t> expand_single_anchor(std::span<const CellInput> cells,
                                             const NotebookAnalysis& analysis,
                                             std::uint64_t anchor, PlanMode mode);

// The walk of `expand_single_anchor`: adds to `visited` every position
// reachable from `id` through `adjacency` that is not there yet. Iterative,
// so a long dependency chain cannot exhaust the stack.
void visit_related(const std::string& id,
                   const std::unordered_map<std::string, std::vector<std::string>>& adjacency,
                   const std::unordered_map<std::string, std::uint64_t>& positions,
                   std::set<std::uint64_t>& visited);

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_PLANNING_H_
