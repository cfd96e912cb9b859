/*
 * Links the cells of a notebook by the names they share and picks the ones to run. analyze_cells
 * gets a report for each cell and draws an edge from the latest earlier definer of a name to the
 * cell that needs it. plan_notebook then follows these edges from the anchors, one way or the
 * other depending on the mode. Selections are ordered sets of positions, which is what puts the
 * final ids in notebook order.
 */
#include "zorbe/notebook/planning.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "python_support.h"

namespace zorbe::notebook {

python::Result<NotebookAnalysis> analyze_cells(std::span<const CellInput> cells, AnalysisCache* cache) {
  NotebookAnalysis analysis;
  analysis.cells.reserve(cells.size());
  {
    ZORBE_PY_TRY(internal::QuietWarnings quiet, internal::QuietWarnings::enter());  // once for the batch
    for (const auto& cell : cells) {
      // A long analysis runs no Python code of its own between parses, so
      // Ctrl-C would otherwise wait for its end.
      if (PyErr_CheckSignals() < 0) return std::unexpected(python::Error::fetch());
      ZORBE_PY_TRY(CellReport report, analyze_cell(cell, cache));
      analysis.cells.push_back(std::move(report));
    }
    ZORBE_PY_CHECK(quiet.exit());
  }

  // The maps hold views and pointers into analysis.cells, which must not grow from here on.
  std::unordered_map<std::string_view, const CellReport*> report_of;
  report_of.reserve(cells.size());
  for (const auto& report : analysis.cells) report_of[report.id] = &report;
  std::unordered_map<std::string_view, std::string_view> latest_definer;
  std::size_t names = 0;
  for (const auto& report : analysis.cells) names += report.defines.size();
  latest_definer.reserve(names);

  // The edges of the current requiring cell, by defining cell: a cell needs
  // names from a handful of cells, so a short list beats a map.
  std::vector<std::pair<std::string_view, std::size_t>> edge_of;
  for (const auto& cell : cells) {
    const CellReport& report = *report_of.at(cell.id);
    edge_of.clear();
    for (const auto& name : report.requires_) {
      auto definer = latest_definer.find(name);
      // No earlier cell defines the name, so it gets no edge. It stays visible in the cell's
      // report.
      if (definer == latest_definer.end()) continue;
      const std::string_view from = definer->second;
      auto edge = std::ranges::find(edge_of, from, &std::pair<std::string_view, std::size_t>::first);
      if (edge == edge_of.end()) {
        // An index is stored rather than a pointer, because edges may reallocate as it grows.
        edge_of.emplace_back(from, analysis.edges.size());
        analysis.edges.push_back(DependencyEdge{std::string(from), cell.id, {name}});
      } else {
        analysis.edges[edge->second].names.push_back(name);
      }
    }
    // Recorded only after the cell's own requirements are resolved, so it serves later cells
    // alone. If A and B both define x and C reads it, the only edge for x is from B to C.
    for (const auto& name : report.defines) latest_definer[name] = cell.id;
  }
  return analysis;
}

// Adds the position of everything reachable from id to visited. A position is queued only when it
// is newly inserted, so cycles and shared neighbours end. Ids without a position are skipped.
void visit_related(const std::string& id,
                   const std::unordered_map<std::string, std::vector<std::string>>& adjacency,
                   const std::unordered_map<std::string, std::uint64_t>& positions,
                   std::set<std::uint64_t>& visited) {
  // The pointers lead to id and to strings inside adjacency, so neither may change during the
  // walk.
  std::vector<const std::string*> todo{&id};
  while (!todo.empty()) {
    const std::string* current = todo.back();
    todo.pop_back();
    auto next = adjacency.find(*current);
    if (next == adjacency.end()) continue;
    for (const auto& neighbour : next->second) {
      auto position = positions.find(neighbour);
      if (position == positions.end()) continue;
      if (visited.insert(position->second).second) todo.push_back(&neighbour);
    }
  }
}

// The anchor must be a valid index into cells, as it is used unchecked. It is part of the result
// in every mode.
std::set<std::uint64_t> expand_single_anchor(std::span<const CellInput> cells,
                                             const NotebookAnalysis& analysis,
                                             std::uint64_t anchor, PlanMode mode) {
  std::unordered_map<std::string, std::uint64_t> positions;
  for (std::uint64_t i = 0; i < cells.size(); ++i) positions[cells[i].id] = i;
  std::set<std::uint64_t> visited{anchor};
  if (mode == PlanMode::kAnchorsOnly) return visited;

  std::unordered_map<std::string, std::vector<std::string>> adjacency;
  for (const auto& edge : analysis.edges) {
    if (mode == PlanMode::kUpstream) {
      adjacency[edge.to].push_back(edge.from);
    } else {
      adjacency[edge.from].push_back(edge.to);
    }
  }
  visit_related(cells[anchor].id, adjacency, positions, visited);
  return visited;
}

python::Result<ExecutionPlan> plan_notebook(PlanRequest request, AnalysisCache* cache) {
  const std::span<const CellInput> cells = request.cells;
  ExecutionPlan plan;
  ZORBE_PY_TRY(plan.analysis, analyze_cells(cells, cache));

  // The views point into request, which this function owns until it returns.
  const std::unordered_set<std::string_view> anchor_ids(request.anchors.begin(),
                                                        request.anchors.end());
  std::vector<std::uint64_t> anchor_indices;
  for (std::uint64_t i = 0; i < cells.size(); ++i) {
    // Anchors that match no cell are ignored. If none matches, the plan is empty, because the test
    // below looks at the requested anchors and not at the ones found.
    if (anchor_ids.contains(cells[i].id)) anchor_indices.push_back(i);
  }

  std::set<std::uint64_t> selected;
  if (request.anchors.empty()) {
    for (std::uint64_t i = 0; i < cells.size(); ++i) {
      if (cells[i].include) selected.insert(i);
    }
  } else if (request.mode == PlanMode::kAnchorsOnly) {
    selected.insert(anchor_indices.begin(), anchor_indices.end());
  } else {
    for (std::uint64_t anchor : anchor_indices) {
      selected.merge(expand_single_anchor(cells, plan.analysis, anchor, request.mode));
    }
  }

  for (std::uint64_t i : selected) {
    // Excluded cells are dropped only here, after the walk, so they still connect others: with
    // edges A to B to C, B excluded and C as upstream anchor, the order is A, C.
    if (cells[i].include) plan.order.push_back(cells[i].id);
  }
  return plan;
}

}  // namespace zorbe::notebook
