#include "zorbe/notebook/source_dependencies.h"

#include <algorithm>
#include <format>
#include <string_view>
#include <unordered_set>

#include "zorbe/notebook/planning.h"

namespace zorbe::notebook {

python::Result<SourceSelection> source_dependencies(std::vector<std::string> sources) {
  if (sources.empty()) return std::vector<std::size_t>{};

  std::vector<CellInput> cells;
  cells.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    CellInput cell;
    cell.id = std::to_string(i);
    cell.source = std::move(sources[i]);
    cells.push_back(std::move(cell));
  }
  const std::string anchor = cells.back().id;

  AnalysisCache cache;
  // Every selected cell's names go through this set in every pass, so
  // membership is hashed; the order is only needed when the set grows.
  std::unordered_set<std::string> required;
  while (true) {
    ZORBE_PY_TRY(ExecutionPlan plan, plan_notebook(PlanRequest{cells, {anchor}, PlanMode::kUpstream}, &cache));
    const std::unordered_set<std::string_view> selected(plan.order.begin(), plan.order.end());

    const std::size_t known = required.size();
    for (const CellReport& report : plan.analysis.cells) {
      if (!selected.contains(report.id)) continue;
      if (report.error) return SourceSelection(std::unexpected(*report.error));
      required.insert(report.requires_.begin(), report.requires_.end());
    }
    if (required.size() > known) {
      // Names needed by earlier selected cells become needs of the last
      // cell, so their latest definitions before it are selected too.
      std::vector<std::string> sorted(required.begin(), required.end());
      std::ranges::sort(sorted);
      cells.back().extra_requires = std::move(sorted);
      continue;
    }

    std::unordered_set<std::string_view> defined;
    for (const CellReport& report : plan.analysis.cells) {
      if (selected.contains(report.id)) defined.insert(report.defines.begin(), report.defines.end());
    }
    std::vector<std::string_view> missing;
    for (const auto& name : required) {
      if (!defined.contains(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      std::ranges::sort(missing);
      std::string names;
      for (std::string_view name : missing) {
        if (!names.empty()) names += ", ";
        names += name;
      }
      return SourceSelection(std::unexpected(std::format(
          "Notebook deployment cannot find source for: {}. Define these names in earlier cells, or "
          "pass runtime values as function arguments.",
          names)));
    }

    // Ids are positions and reports follow notebook order.
    std::vector<std::size_t> positions;
    positions.reserve(plan.order.size());
    for (std::size_t i = 0; i < plan.analysis.cells.size(); ++i) {
      if (selected.contains(plan.analysis.cells[i].id)) positions.push_back(i);
    }
    return positions;
  }
}

}  // namespace zorbe::notebook
