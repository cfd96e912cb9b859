/*
 * Turns the source and the expressions of one notebook cell into a sorted, duplicate-free report
 * of the names it defines and the names it needs from elsewhere. Python's own compile() parses
 * each text, a walk over the tree gathers the names, and what the text defines itself is taken off
 * its requirements. A failed parse is an ordinary result with a byte offset, whereas an exception
 * that says nothing about the text travels as the outer error. With a cache, results are
 * remembered at two levels: by text and mode, and by whole cell.
 */
#include "zorbe/notebook/cell_analysis.h"

#include <Python.h>

#include <algorithm>
#include <format>
#include <limits>
#include <vector>

#include "python_support.h"
#include "walker.h"
#include "zorbe/notebook/module_name_analyzer.h"
#include "zorbe/notebook/names.h"

namespace zorbe::notebook {
namespace {

using internal::Interpreter;
using internal::Ref;

// A missing attribute or one that is no int (such as None) gives nullopt with the Python error
// cleared. Values beyond long long saturate, so a huge line number still means "past the end" to
// byte_offset_of.
std::optional<long long> optional_int_attribute(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyLong_Check(value.get())) return std::nullopt;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (overflow > 0) return std::numeric_limits<long long>::max();
  if (overflow < 0) return std::numeric_limits<long long>::min();
  // -1 is both a legal value and the error signal, so only a pending exception tells them apart.
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n;
}

// The parse failed: the pending exception is the error of the text, or,
// when it is no verdict of the parser (Ctrl-C during the parse), handed on.
python::Result<ParseResult> error_of_parse(std::string_view text) {
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  if (!exception) return ParseResult(std::unexpected(ParseError{"unknown error", 0}));
  if (!internal::is_parse_failure(exception.get())) {
    return std::unexpected(python::Error::from_exception(std::move(exception)));
  }
  std::uint32_t offset = 0;
  if (PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError))) {
    offset = byte_offset_of(text, optional_int_attribute(exception.get(), "lineno"),
                            optional_int_attribute(exception.get(), "offset"));
  }
  // RecursionError and MemoryError (CPython gives up on deep nesting) are
  // reported at offset 0.
  return ParseResult(std::unexpected(ParseError{internal::describe_exception(exception.get()), offset}));
}

}  // namespace

std::string ParseError::text() const {
  return std::format("SyntaxError: {} at byte offset {}", description, byte_offset);
}

std::uint32_t byte_offset_of(std::string_view text, std::optional<long long> line,
                             std::optional<long long> column) {
  auto clamp32 = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  };
  if (!line || *line < 1) return 0;
  std::size_t start = 0;
  for (long long current = 1; current < *line; ++current) {
    const std::size_t end = text.find_first_of("\r\n", start);
    // The line lies past the last one, so the end of the text is the nearest offset.
    if (end == std::string_view::npos) return clamp32(text.size());
    // "\r\n" counts as one line break, a lone "\r" or "\n" as one too.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  std::size_t line_end = text.find_first_of("\r\n", start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::size_t position = start;
  // Without a column, or with one of 1 or less, the offset stays at the start of the line.
  if (column && *column > 1) {
    for (long long skip = *column - 1; skip > 0 && position < line_end; --skip) {
      const auto lead = static_cast<unsigned char>(text[position]);
      // The first byte of a UTF-8 character gives its length. A stray continuation byte counts as
      // one byte, and the min below keeps a cut-off character from running past the line.
      const std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      position = std::min(position + width, line_end);
    }
  }
  return clamp32(position);
}

python::Result<ParseResult> analyze_python(std::string_view text, ParseMode mode) {
  const Interpreter* py = internal::interpreter();
  if (py == nullptr) return std::unexpected(python::Error::fetch());

  // A str object, so an embedded NUL reaches the parser instead of ending
  // the text early.
  Ref source = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (!source) {
    // Only a decoding error is a verdict on the text. Anything else, such as running out of
    // memory, is handed on as an exception.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return std::unexpected(python::Error::fetch());
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    Py_ssize_t start = 0;
    if (PyUnicodeDecodeError_GetStart(exception.get(), &start) != 0) return std::unexpected(python::Error::fetch());
    auto offset = static_cast<std::uint32_t>(
        std::clamp<long long>(start, 0, std::numeric_limits<std::uint32_t>::max()));
    return ParseResult(std::unexpected(ParseError{internal::describe_exception(exception.get()), offset}));
  }

  Ref tree;
  {
    ZORBE_PY_TRY(internal::QuietWarnings quiet, internal::QuietWarnings::enter());
    // The last argument is dont_inherit: without it, future statements in force in the calling
    // Python code would change how the cell is parsed.
    PyObject* args[] = {source.get(), py->filename,
                        mode == ParseMode::kModule ? py->mode_exec : py->mode_eval, py->only_ast,
                        Py_True};
    tree = Ref::steal(PyObject_Vectorcall(py->compile, args, std::size(args), nullptr));
    // The exception is taken here, before the guard's destructor runs Python code on the way out.
    if (!tree) return error_of_parse(text);
    ZORBE_PY_CHECK(quiet.exit());
  }

  // The tree came from the parser, so a failing walk is no fault of the
  // text: its exception is handed on.
  std::optional<ScopeNames> walked = internal::walk_module_names(*py, tree.get());
  if (!walked) return std::unexpected(python::Error::fetch());
  ScopeNames names = std::move(*walked);
  // Names that inner scopes declare global are kept apart so that enclosing functions cannot
  // satisfy them. At module level they may be, so they join before the module's own definitions
  // are subtracted.
  names.required.merge(names.global_requires);
  PythonNames result;
  for (const auto& name : names.required) {
    if (!names.defined.contains(name)) result.required.insert(name);
  }
  result.defined.insert(names.defined.begin(), names.defined.end());
  return ParseResult(std::move(result));
}

// The pointer leads into the memo, and analyze_cell holds views into earlier results while it
// analyses further texts. The memo must therefore not move or drop its entries when it grows.
python::Result<const ParseResult*> AnalysisCache::analyze(std::string_view text, ParseMode mode) {
  auto& memo = by_mode_[mode == ParseMode::kModule ? 0 : 1];
  if (auto it = memo.find(text); it != memo.end()) return &it->second;
  // An interrupted analysis is not remembered.
  ZORBE_PY_TRY(ParseResult result, analyze_python(text, mode));
  // Parse errors are remembered like successes, so a broken text is not parsed again either.
  return &memo.emplace(std::string(text), std::move(result)).first->second;
}

const CellReport* AnalysisCache::report_for(const CellInput& cell) const {
  auto it = reports_.find(cell.id);
  // The id alone is not enough: the whole cell must be equal, so an edited cell that keeps its id
  // is analysed anew.
  if (it == reports_.end() || it->second.first != cell) return nullptr;
  return &it->second.second;
}

void AnalysisCache::remember(const CellInput& cell, const CellReport& report) {
  // One report is kept per id, and a newer version of the cell replaces the older one.
  reports_.insert_or_assign(cell.id, std::pair(cell, report));
}

python::Result<CellReport> analyze_cell(const CellInput& cell, AnalysisCache* cache) {
  if (cache != nullptr) {
    if (const CellReport* known = cache->report_for(cell)) return *known;
  }
  // Names are gathered as views (into the cell, the cache or `owned`), then
  // sorted once: cheaper than growing ordered sets name by name.
  std::vector<std::string_view> defines;
  std::vector<std::string_view> requires_;
  // Extra names that are no identifiers are dropped silently. Builtins are dropped only from the
  // requirements, since a cell may well redefine one.
  for (const auto& name : cell.extra_defines) {
    if (is_python_identifier(name)) defines.push_back(name);
  }
  for (const auto& name : cell.extra_requires) {
    if (is_python_identifier(name) && !is_python_builtin(name)) requires_.push_back(name);
  }

  ZORBE_PY_TRY(internal::QuietWarnings quiet, internal::QuietWarnings::enter());  // once for all texts
  std::vector<ParseResult> owned;  // results without a cache
  if (cache == nullptr) owned.reserve(1 + cell.expressions.size());  // references stay valid
  auto analyze = [&](std::string_view text, ParseMode mode) -> python::Result<const ParseResult*> {
    if (cache != nullptr) return cache->analyze(text, mode);
    ZORBE_PY_TRY(ParseResult result, analyze_python(text, mode));
    return &owned.emplace_back(std::move(result));
  };
  std::optional<std::string> error;
  if (cell.source) {
    ZORBE_PY_TRY(const ParseResult* result, analyze(*cell.source, ParseMode::kModule));
    if (*result) {
      defines.insert(defines.end(), (*result)->defined.begin(), (*result)->defined.end());
      requires_.insert(requires_.end(), (*result)->required.begin(), (*result)->required.end());
    } else {
      // The source's error takes precedence, then that of the first failing expression. Texts that
      // do parse still contribute their names.
      error = result->error().text();
    }
  }
  for (const auto& expression : cell.expressions) {
    // Names an expression binds (a walrus) define nothing for the cell.
    ZORBE_PY_TRY(const ParseResult* result, analyze(expression, ParseMode::kExpression));
    if (*result) {
      requires_.insert(requires_.end(), (*result)->required.begin(), (*result)->required.end());
    } else if (!error) {
      error = result->error().text();
    }
  }
  ZORBE_PY_CHECK(quiet.exit());
  // Sorting must come first: unique removes only neighbouring duplicates, and the binary search
  // below needs the order.
  std::ranges::sort(defines);
  defines.erase(std::ranges::unique(defines).begin(), defines.end());
  std::ranges::sort(requires_);
  requires_.erase(std::ranges::unique(requires_).begin(), requires_.end());

  CellReport report;
  report.id = cell.id;
  report.defines.assign(defines.begin(), defines.end());
  report.requires_.reserve(requires_.size());
  for (std::string_view name : requires_) {
    // This subtraction spans all texts of the cell: if the source defines x and an expression
    // reads x and y, only y remains required.
    if (!std::ranges::binary_search(defines, name)) report.requires_.emplace_back(name);
  }
  report.error = std::move(error);
  if (cache != nullptr) cache->remember(cell, report);
  return report;
}

}  // namespace zorbe::notebook
