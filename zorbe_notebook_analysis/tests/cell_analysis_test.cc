/*
 * Checks name analysis of Python cells by running small sources through the embedded CPython
 * interpreter and comparing the defined names, the required names and the error texts. Results
 * come in two layers. The outer one carries a Python exception that must reach the caller, and the
 * inner one carries the parser's verdict on the text. Most tests unwrap the outer layer with
 * `value()` and inspect the inner, while the signal test looks at the outer layer itself. Tests
 * share one interpreter, so a test that changes warning filters or signal handlers has to undo
 * that before it ends.
 */
#include "zorbe/notebook/cell_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <csignal>

#include "../src/python_support.h"
#include "zorbe/notebook/planning.h"
#include "zorbe/testing/embedded_python.h"

namespace zorbe::notebook {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Names = std::vector<std::string>;

// Tests in this suite call the Python C API, so each one needs a running interpreter on entry and
// must leave no Python error pending on exit.
class CellAnalysis : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the test bodies can use the
  // interpreter without starting it.
  static void SetUpTestSuite() { zorbe::testing::ensure_interpreter(); }
  // A pending error would outlive the test that caused it and surface in some later C API call, so
  // it is caught here, next to its source.
  void TearDown() override { EXPECT_FALSE(PyErr_Occurred()) << "a Python error was left set"; }
};

// Analyses one source without a cache or seeds. `value()` unwraps only the outer layer; a syntax
// error stays in `report.error` for the caller to check.
CellReport analyze_source(const std::string& source) {
  CellInput cell;
  cell.id = "c";
  cell.source = source;
  return analyze_cell(cell).value();
}

// Both name lists must be written in sorted order, capitals before lower case, because the loop
// below compares them element by element.
struct NamesCase {
  std::string source;
  Names defines;
  Names requires_;
};

// Built-ins such as `print`, `range` and `int` are expected in neither list. Comprehension rows
// depend on where the frame opens: in `[x for x in x]` the first iterable is read before the frame
// exists, so `x` is required. For the same reason a class-level `range(n)` as first iterable sees
// the class's `n`, while `n` as the element is looked up inside the frame, skips the class body
// and becomes required.
TEST_F(CellAnalysis, DefinesAndRequiresOfSources) {
  // The last rows use template strings and an unparenthesised `except A, B`, which parse only with
  // the Python 3.14 grammar or later.
  const NamesCase cases[] = {
      // Module level: reads and bindings are not ordered.
      {"x = 1", {"x"}, {}},
      {"print(x)", {}, {"x"}},
      {"x += 1", {"x"}, {}},
      {"print(x)\nx = 2", {"x"}, {}},
      {"list.append(1)", {}, {}},
      {"", {}, {}},
      {"é = 1\nprint(ñ)", {"é"}, {"ñ"}},
      {"x: int = 1\ny: T", {"x", "y"}, {"T"}},
      {"del x", {"x"}, {}},
      {"for i in items:\n    total = i", {"i", "total"}, {"items"}},
      {"with open(p) as fh:\n    data = fh.read()", {"data", "fh"}, {"p"}},
      {"a.b += 1\nc[k] = v", {}, {"a", "c", "k", "v"}},
      {"*a, (b, c) = rows", {"a", "b", "c"}, {"rows"}},
      {"if flag:\n    while cond:\n        z = 1", {"z"}, {"cond", "flag"}},
      // Functions and lambdas.
      {"def f(): return y", {"f"}, {"y"}},
      {"def f():\n    y = 1\n    return y", {"f"}, {}},
      {"def f():\n    x += 1", {"f"}, {}},
      {"def f(a, b=c) -> R: ...", {"f"}, {"R", "c"}},
      {"def f(a: A, /, b: B = d, *args: V, k: K = e, **kw: W): return a, b, k, args, kw",
       {"f"}, {"A", "B", "K", "V", "W", "d", "e"}},
      {"lambda a=d: a + e", {}, {"d", "e"}},
      {"@dec(arg)\ndef f(): pass", {"f"}, {"arg", "dec"}},
      {"x = 1\ndef f():\n    return x", {"f", "x"}, {}},
      {"def outer():\n    v = 1\n    def inner():\n        nonlocal v\n        v = 2\n    return inner",
       {"outer"}, {}},
      {"async def f():\n    async with lock:\n        async for x in source():\n            await g(x)",
       {"f"}, {"g", "lock", "source"}},
      {"def gen():\n    yield a\n    yield from b", {"gen"}, {"a", "b"}},
      // Class bodies resolve in walking order.
      {"class A:\n    x += 1", {"A"}, {"x"}},
      {"class A:\n    y = 1\n    z = y", {"A"}, {}},
      {"class A:\n    z = y\n    y = 1", {"A"}, {"y"}},
      {"class A:\n    y = 1\n    def m(self):\n        return y", {"A"}, {"y"}},
      {"class A:\n    def m(self):\n        return __class__", {"A"}, {}},
      {"class A:\n    k = 1\n    f = lambda: k", {"A"}, {"k"}},
      {"class A(Base, metaclass=Meta):\n    pass", {"A"}, {"Base", "Meta"}},
      {"class A:\n    n = 3\n    ys = [n for _ in range(2)]", {"A"}, {"n"}},
      {"class A:\n    n = 3\n    zs = [i for i in range(n)]", {"A"}, {}},
      // Comprehensions.
      {"[y for x in xs]", {}, {"xs", "y"}},
      {"[x for x in x]", {}, {"x"}},
      {"[[z for z in x] for x in xs]", {}, {"xs"}},
      {"[(t := v) for v in vs]", {"t"}, {"vs"}},
      {"{k: v for k, v in items if k}", {}, {"items"}},
      {"{a for *a, b in rows}", {}, {"rows"}},
      {"(p for q in qs for p in q if p > lim)", {}, {"lim", "qs"}},
      // Imports.
      {"import a.b.c", {"a"}, {}},
      {"import a.b as c", {"c"}, {}},
      {"from m import x as y", {"y"}, {}},
      {"from m import *", {}, {}},
      {"from . import sibling", {"sibling"}, {}},
      // global and nonlocal.
      {"global x\nx = 1", {}, {}},
      {"def f():\n    global g\n    return g", {"f"}, {"g"}},
      {"g = 0\ndef f():\n    global g\n    return g", {"f", "g"}, {}},
      // Exceptions and match statements.
      {"try:\n    pass\nexcept E as e:\n    pass", {"e"}, {"E"}},
      {"try:\n    pass\nexcept* E as e:\n    pass\nfinally:\n    done = 1", {"done", "e"}, {"E"}},
      {"match p:\n    case Point(x=0, y=yy):\n        pass", {"yy"}, {"Point", "p"}},
      {"match p:\n    case {0: v, **rest}:\n        pass", {"rest", "v"}, {"p"}},
      {"match p:\n    case [a, *_]:\n        pass", {"a"}, {"p"}},
      {"match p:\n    case Color.RED | None as c if c > lo:\n        pass", {"c"}, {"Color", "lo", "p"}},
      // Type parameters and aliases.
      {"def g[T](x: T): ...", {"g"}, {"T"}},
      {"def g[T: Bound](x): ...", {"g"}, {"Bound"}},
      {"class C[T]:\n    pass", {"C"}, {}},
      {"type Alias = int", {"Alias"}, {}},
      {"type Pair[K] = tuple[K, V]", {"Pair"}, {"K", "V"}},
      // Strings with replacement fields, and 3.14 grammar.
      {"f'{a:{b}}'", {}, {"a", "b"}},
      {"t'{x!r:{y}}'", {}, {"x", "y"}},
      {"try:\n    pass\nexcept A, B:\n    pass", {}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    // Names the Python source in a failure message, since all rows fail at the same C++ lines.
    SCOPED_TRACE(c.source);
    const CellReport report = analyze_source(c.source);
    // Checked before the names, so that a row the parser rejects shows its syntax error and not
    // just a puzzling name mismatch.
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_THAT(report.defines, ElementsAreArray(c.defines));
    EXPECT_THAT(report.requires_, ElementsAreArray(c.requires_));
  }
}

// Seeds and expressions are merged with what the source yields. Seeds that cannot be names (`a-b`,
// `1x`, the empty string, `a b`) are dropped, and `x²` shows that the filter is not limited to
// ASCII.
TEST_F(CellAnalysis, SeedsAndExpressions) {
  CellInput cell;
  cell.id = "seeded";
  cell.extra_defines = {"a-b", "1x", "", "d", "x²"};
  cell.extra_requires = {"len", "r", "d", "a b", "own"};
  cell.expressions = {"own + (w := q)", "also broken (", "z +"};
  cell.source = "own = 1";
  const CellReport report = analyze_cell(cell).value();
  EXPECT_EQ(report.id, "seeded");
  // `w` is absent: a name bound by `:=` inside an extra expression does not become a definition of
  // the cell.
  EXPECT_THAT(report.defines, ElementsAreArray(Names{"d", "own", "x²"}));
  // `r` comes from the seeds and `q` from the first expression. `len` is a built-in, and `d` and
  // `own` are defined by the cell itself. The broken expressions add nothing, so `z` is missing
  // too.
  EXPECT_THAT(report.requires_, ElementsAreArray(Names{"q", "r"}));
  // Only the first failing text is reported.
  ASSERT_TRUE(report.error.has_value());
  // Offsets count from zero: `also broken ` is 12 bytes long, so the bracket sits at 12. The
  // failure of `z +` goes unreported.
  EXPECT_EQ(*report.error, "SyntaxError: '(' was never closed at byte offset 12");
}

// A failing source costs only its own names; seeds and the names of valid expressions survive in
// the same report as the error.
TEST_F(CellAnalysis, CellWithoutSourceAndBrokenSourceKeepTheirSeeds) {
  CellInput cell;
  cell.id = "c";
  cell.extra_defines = {"a"};
  cell.expressions = {"b"};
  // The source has not been set at this point, and its absence is not an error.
  EXPECT_EQ(analyze_cell(cell).value().error, std::nullopt);
  cell.source = "def (";
  const CellReport report = analyze_cell(cell).value();
  ASSERT_TRUE(report.error.has_value());
  EXPECT_THAT(*report.error, StartsWith("SyntaxError: "));
  EXPECT_THAT(report.defines, ElementsAreArray(Names{"a"}));
  EXPECT_THAT(report.requires_, ElementsAreArray(Names{"b"}));
}

TEST_F(CellAnalysis, SyntaxErrorTextsCountBytes) {
  // `error` is compared in full, including CPython's own wording, so a new interpreter version
  // that rephrases a message needs new expected texts here.
  struct Case {
    std::string source;
    ParseMode mode;
    std::string error;
  };
  // Example for the two-byte é: in `é = 1 +` the plus is at byte 7, so the reported line end is
  // byte 8, although it is only the eighth character. The source with a NUL is built with an
  // explicit length because a plain C string would stop at the NUL.
  const Case cases[] = {
      {"x = (", ParseMode::kModule, "SyntaxError: '(' was never closed at byte offset 4"},
      {"if x", ParseMode::kModule, "SyntaxError: expected ':' at byte offset 4"},
      // Character columns become byte offsets: é is two bytes.
      {"é = 1 +\n", ParseMode::kModule, "SyntaxError: invalid syntax at byte offset 8"},
      {"s = '€' + )", ParseMode::kModule, "SyntaxError: unmatched ')' at byte offset 12"},
      // CRLF and a lone CR both end a line.
      {"x = 1\r\ny = )", ParseMode::kModule, "SyntaxError: unmatched ')' at byte offset 11"},
      {"x = 1\ry = )", ParseMode::kModule, "SyntaxError: unmatched ')' at byte offset 10"},
      {"x = 1", ParseMode::kExpression, "SyntaxError: invalid syntax at byte offset 2"},
      {"\tx = 1", ParseMode::kModule, "SyntaxError: unexpected indent at byte offset 0"},
      // The parser gives no location for an embedded NUL.
      {std::string("a\0b", 3), ParseMode::kModule,
       "SyntaxError: source code string cannot contain null bytes at byte offset 0"},
      {std::string(300, '(') + std::string(300, ')'), ParseMode::kModule,
       "SyntaxError: too many nested parentheses at byte offset 200"},
      // CPython gives up on this nesting with a MemoryError.
      {std::string(100000, '-') + "x", ParseMode::kModule,
       "SyntaxError: Parser stack overflowed - Python source too complex to parse at byte offset 0"},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because the longest source here is over 100000 bytes.
    SCOPED_TRACE(c.source.substr(0, 40));
    auto result = analyze_python(c.source, c.mode).value();
    // Must be an assertion that stops the test: the next line reads `error()`, which exists only
    // when parsing failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// The six bytes of `x = 1` and its newline come first, so the bad byte is at offset 6.
TEST_F(CellAnalysis, InvalidUtf8PointsAtTheBadByte) {
  auto result = analyze_python("x = 1\n\xff", ParseMode::kModule).value();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().byte_offset, 6u);
  EXPECT_THAT(result.error().text(), StartsWith("SyntaxError: "));
}

// Guards the walker's heap-based stack: a recursive visit would use one or more C++ frames for
// each level of these trees.
TEST_F(CellAnalysis, DeepTreesAreWalkedOrRejectedWithoutCrashing) {
  // CPython accepts this 50000-level chain of BinOp nodes.
  std::string chain = "a";
  for (int i = 0; i < 50000; ++i) chain += "+a";
  auto deep = analyze_python(chain, ParseMode::kModule).value();
  ASSERT_TRUE(deep.has_value()) << deep.error().text();
  // The 50001 reads of `a` collapse into a single entry.
  EXPECT_THAT(deep->required, ElementsAreArray(Names{"a"}));

  // ...and overflows its own stack on this one.
  std::string deeper = "a";
  // Four times the depth makes the parser give up before there is a tree to walk. That counts as a
  // parse error, and without a location its offset is 0.
  for (int i = 0; i < 200000; ++i) deeper += "+a";
  auto rejected = analyze_python(deeper, ParseMode::kModule).value();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_THAT(rejected.error().text(), StartsWith("SyntaxError: "));
  EXPECT_THAT(rejected.error().text(), HasSubstr(" at byte offset 0"));

  // A deep comprehension target and deep scopes go through the same walk.
  std::string lambdas;
  // Each lambda opens a scope inside the previous one, so `free` has to pass through 500 merges
  // into a parent scope before the module requires it.
  for (int i = 0; i < 500; ++i) lambdas += "lambda: ";
  auto nested = analyze_python(lambdas + "free", ParseMode::kModule).value();
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  EXPECT_THAT(nested->required, ElementsAreArray(Names{"free"}));
}

// `\d` is an invalid escape that makes CPython warn while compiling. Under an `error` filter that
// warning would turn into an exception and a valid cell would be rejected.
TEST_F(CellAnalysis, WarningFiltersOfTheCallerDoNotMatter) {
  ASSERT_EQ(PyRun_SimpleString("import warnings\nwarnings.simplefilter('error')\n"), 0);
  auto result = analyze_python("x = '\\d'", ParseMode::kModule).value();
  // Filters are process-wide, so they are reset before the result is asserted; a failing assertion
  // returns at once and would leave the `error` filter on for later tests.
  ASSERT_EQ(PyRun_SimpleString("warnings.resetwarnings()\n"), 0);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_THAT(result->defined, ElementsAreArray(Names{"x"}));
}

// Covers a repeated cell, then changes to the seeds, the source and the id, all against one cache.
TEST_F(CellAnalysis, CacheGivesTheSameResults) {
  AnalysisCache cache;
  CellInput cell;
  cell.id = "c";
  cell.source = "y = x";
  cell.expressions = {"z"};
  const CellReport first = analyze_cell(cell, &cache).value();
  const CellReport again = analyze_cell(cell, &cache).value();
  EXPECT_EQ(first.defines, again.defines);
  EXPECT_EQ(first.requires_, again.requires_);
  EXPECT_THAT(again.requires_, ElementsAreArray(Names{"x", "z"}));
  // A changed cell under the same id is analysed again.
  cell.extra_requires = {"w"};
  EXPECT_THAT(analyze_cell(cell, &cache).value().requires_, ElementsAreArray(Names{"w", "x", "z"}));
  cell.source = "y = v";
  // `x` has to vanish along with the old source, while `w` and `z` stay because the seeds and
  // expressions are unchanged.
  EXPECT_THAT(analyze_cell(cell, &cache).value().requires_, ElementsAreArray(Names{"v", "w", "z"}));
  cell.id = "other";
  cell.source = "def (";
  EXPECT_TRUE(analyze_cell(cell, &cache).value().error.has_value());
  // A source used as an expression is a different text to the cache.
  const ParseResult* as_expression = cache.analyze("y = x", ParseMode::kExpression).value();
  // `y = x` was parsed successfully as a module above, so returning that entry for expression mode
  // would wrongly succeed.
  EXPECT_FALSE(as_expression->has_value());
}

// A Python handler for SIGALRM that raises; the signal is sent by C, so the
// handler runs at the next point where the interpreter checks for signals.
class RaisingSignalHandler {
 public:
  // Python installs a C-level handler that only records the signal; `_stop` runs later, when the
  // interpreter next checks.
  RaisingSignalHandler() {
    EXPECT_EQ(PyRun_SimpleString("import signal\n"
                                 "class Stop(Exception): pass\n"
                                 "def _stop(signum, frame): raise Stop('alarm')\n"
                                 "signal.signal(signal.SIGALRM, _stop)\n"),
              0);
  }
  // Restores the default action, under which SIGALRM ends the process, so the signal may be raised
  // only while an object of this class is alive.
  ~RaisingSignalHandler() {
    EXPECT_EQ(PyRun_SimpleString("signal.signal(signal.SIGALRM, signal.SIG_DFL)\n"), 0);
  }
  // Compares by name because `Stop` is created in Python code; for such a class `tp_name` is the
  // bare class name, without a module.
  static bool is_stop(const python::Error& error) {
    return std::string(Py_TYPE(error.value())->tp_name) == "Stop";
  }
};

// An exception raised by a signal handler says nothing about the cell's text, so it must come back
// in the outer layer and not as a syntax error.
TEST_F(CellAnalysis, ExceptionsOfSignalHandlersAreHandedOn) {
  RaisingSignalHandler handler;
  // While a text is analysed.
  std::raise(SIGALRM);
  auto parsed = analyze_python("x = 1", ParseMode::kModule);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(RaisingSignalHandler::is_stop(parsed.error())) << parsed.error().display();
  // While cells are planned, also when every cell is known to the cache.
  AnalysisCache cache;
  std::vector<CellInput> cells(2);
  cells[0].id = "a";
  cells[0].source = "x = 1";
  cells[1].id = "b";
  cells[1].source = "print(x)";
  // Fills the cache, so the plan below has no text left to parse and must notice the signal by
  // some other check.
  ASSERT_TRUE(analyze_cells(cells, &cache).has_value());
  std::raise(SIGALRM);
  auto planned = plan_notebook(PlanRequest{cells, {"b"}, PlanMode::kUpstream}, &cache);
  ASSERT_FALSE(planned.has_value());
  EXPECT_TRUE(RaisingSignalHandler::is_stop(planned.error())) << planned.error().display();
  // Nothing interrupted was remembered: the same texts analyse normally.
  EXPECT_EQ(plan_notebook(PlanRequest{cells, {"b"}, PlanMode::kUpstream}, &cache).value().order,
            (std::vector<std::string>{"a", "b"}));
}

// A syntax error, or running out of stack or memory while parsing, is a verdict on the text. Other
// exceptions, such as KeyboardInterrupt, have to reach the caller.
TEST_F(CellAnalysis, OnlyTheParsersVerdictsAreParseErrors) {
  struct Case {
    PyObject* type;
    bool parse_failure;
  };
  const Case cases[] = {
      {PyExc_SyntaxError, true},      {PyExc_IndentationError, true},
      {PyExc_RecursionError, true},   {PyExc_MemoryError, true},
      {PyExc_KeyboardInterrupt, false}, {PyExc_ValueError, false},
      {PyExc_SystemError, false},
  };
  for (const auto& c : cases) {
    // The call returns a new reference, which `steal` takes over, so the exception is released at
    // the end of each round.
    python::Ref exception = python::Ref::steal(PyObject_CallNoArgs(c.type));
    ASSERT_TRUE(exception);
    EXPECT_EQ(internal::is_parse_failure(exception.get()), c.parse_failure)
        << reinterpret_cast<PyTypeObject*>(c.type)->tp_name;
  }
}

TEST(ByteOffsetOf, ConvertsLinesAndCharacterColumns) {
  struct Case {
    std::string text;
    std::optional<long long> line;
    std::optional<long long> column;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {"abc", 1, 1, 0},
      {"abc", 1, 3, 2},
      {"abc\ndef", 2, 2, 5},
      {"ab\r\ncd", 2, 1, 4},
      {"ab\rcd", 2, 2, 4},
      {"ab\n\ncd", 3, 1, 4},
      {"é€𝄞x", 1, 4, 9},          // 2 + 3 + 4 bytes before x
      {"abc\ndef", 1, 99, 3},      // past the line end: its end
      {"abc\r\ndef", 1, 99, 3},
      {"abc\ndef", 9, 1, 7},       // past the last line: the end of the text
      {"abc\n", 2, 1, 4},
      {"abc\ndef", std::nullopt, 3, 0},
      {"abc\ndef", 2, std::nullopt, 4},
      {"abc\ndef", 2, 0, 4},
      {"abc\ndef", 0, 5, 0},
      {"abc\ndef", -3, -5, 0},
  };
  for (const auto& c : cases) {
    // -99 only marks a missing value in the failure message; no case uses it as input.
    EXPECT_EQ(byte_offset_of(c.text, c.line, c.column), c.offset)
        << c.text << " line " << c.line.value_or(-99) << " column " << c.column.value_or(-99);
  }
}

}  // namespace
}  // namespace zorbe::notebook
