// Names one notebook cell defines at module level and the free names it needs.
//
// `analyze_python` parses a text with the running interpreter's own parser
// (`compile(..., PyCF_ONLY_AST)`, source path "<notebook cell>", warnings
// suppressed so that the caller's warning filters cannot turn a
// `SyntaxWarning` into a failure) and walks the tree with
// `ModuleNameAnalyzer`. The walk uses an explicit stack, so a deep tree
// cannot overflow the C++ stack. A text that does not parse, or that the
// parser gives up on (nesting too deep for CPython), yields a `ParseError`.
// Any other Python exception raised meanwhile (Ctrl-C, an exception from a
// signal handler) is no verdict on the text: it ends the analysis as the
// outer error, to be raised by the caller. No Python exception is left set.
//
// `analyze_cell` merges a cell's seeds, the names of its source and the free
// names of its extra expressions into a `CellReport`.
//
// The calling thread must hold the interpreter lock (an attached thread
// state) for every function here. An `AnalysisCache` is not thread-safe;
// the functions are otherwise reentrant.
#ifndef ZORBE_NOTEBOOK_CELL_ANALYSIS_H_
#define ZORBE_NOTEBOOK_CELL_ANALYSIS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zorbe/notebook/records.h"
#include "zorbe/python/error.h"

namespace zorbe::notebook {

enum class ParseMode : std::uint8_t { kModule, kExpression };

// The one error of this component: a text that did not parse.
struct ParseError {
  std::string description;  // the parser's message, or why it gave up
  std::uint32_t byte_offset = 0;  // from the start of the parsed text

  // "SyntaxError: {description} at byte offset {byte_offset}"
  std::string text() const;
};

struct PythonNames {
  NameSet defined;
  NameSet required;  // never holds a name of `defined`, nor a builtin
};

// The names of a text, or its parse error.
using ParseResult = std::expected<PythonNames, ParseError>;

python::Result<ParseResult> analyze_python(std::string_view text, ParseMode mode);

// Remembers analyses, so that a caller that analyses the same cells again
// (the fixed-point loop of the notebook driver re-plans every cell in every
// pass) parses each text once and re-analyses only the cells that changed:
// `analyze_python` results are kept by (mode, text), and cell reports by
// cell id together with the cell they were made from. Results are identical
// with or without a cache; an interrupted analysis is not remembered.
class AnalysisCache {
 public:
  // The remembered result stays valid as long as the cache.
  python::Result<const ParseResult*> analyze(std::string_view text, ParseMode mode);

  // The report made before from a cell equal to `cell`, or null.
  const CellReport* report_for(const CellInput& cell) const;
  void remember(const CellInput& cell, const CellReport& report);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ParseResult, Hash, std::equal_to<>> by_mode_[2];
  std::unordered_map<std::string, std::pair<CellInput, CellReport>, Hash, std::equal_to<>> reports_;
};

// `cache` may be null: then every text is parsed.
python::Result<CellReport> analyze_cell(const CellInput& cell, AnalysisCache* cache = nullptr);

// Converts a location reported by CPython (1-based line, 1-based character
// column; either may be missing or out of range) into a byte offset of the
// UTF-8 `text`. Lines end at "\r\n", "\r" or "\n" as CPython's tokenizer
// reads them; a column past its line's end clamps to the end of that line,
// a line past the last one to the end of the text, a missing line to 0 and a
// missing column to the start of the line.
std::uint32_t byte_offset_of(std::string_view text, std::optional<long long> line,
                             std::optional<long long> column);

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_CELL_ANALYSIS_H_
