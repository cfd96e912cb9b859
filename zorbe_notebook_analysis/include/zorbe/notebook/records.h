// Input and output records of the notebook analysis.
//
// Every set of names is ordered bytewise by its UTF-8 text and holds each
// name once; `NameSet` gives that order (std::string compares its bytes as
// unsigned char) and allows look-ups by string_view.
//
// Records are plain values: they own all their strings and refer to nothing
// else.
#ifndef ZORBE_NOTEBOOK_RECORDS_H_
#define ZORBE_NOTEBOOK_RECORDS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorbe::notebook {

using NameSet = std::set<std::string, std::less<>>;

// One cell as the caller gives it.
struct CellInput {
  std::string id;  // unique within one request
  // Extra expressions whose free names count as requirements of the cell;
  // names they bind are ignored.
  std::vector<std::string> expressions;
  // Seeds: entries that are no identifiers (and, for requires, builtins)
  // are ignored.
  std::vector<std::string> extra_defines;
  std::vector<std::string> extra_requires;
  std::optional<std::string> source;  // absent: nothing is parsed
  bool include = true;                // may the cell appear in a plan's order

  friend bool operator==(const CellInput&, const CellInput&) = default;
};

// The analysis of one cell. `defines` and `requires` are sorted and unique,
// and `requires` never holds a name of `defines`.
struct CellReport {
  std::string id;
  std::vector<std::string> defines;
  std::vector<std::string> requires_;  // `requires` is a C++ keyword
  std::optional<std::string> error;  // "SyntaxError: ... at byte offset N"
};

// `from` (always an earlier cell) defines the `names` that `to` requires.
struct DependencyEdge {
  std::string from;
  std::string to;
  std::vector<std::string> names;  // in the requiring cell's sorted order
};

struct NotebookAnalysis {
  std::vector<CellReport> cells;     // one per input cell, in input order
  std::vector<DependencyEdge> edges;  // by requiring cell, then first name
};

// How anchors are expanded. The type is a byte and any value outside the
// three names expands as `kDownstream`.
enum class PlanMode : std::uint8_t {
  kDownstream = 0,   // anchors and everything that depends on them
  kAnchorsOnly = 1,  // the anchors alone
  kUpstream = 2,     // anchors and everything they depend on
};

struct PlanRequest {
  std::vector<CellInput> cells;  // notebook order
  std::vector<std::string> anchors;
  PlanMode mode = PlanMode::kDownstream;
};

struct ExecutionPlan {
  std::vector<std::string> order;  // ids of the selected cells, notebook order
  NotebookAnalysis analysis;       // of all cells, selected or not
};

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_RECORDS_H_
