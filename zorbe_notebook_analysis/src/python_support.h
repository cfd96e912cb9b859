// Internal: the pieces of the running interpreter the analysis uses.
//
// All of it requires the interpreter lock. The objects are fetched once per
// process and kept for its life (the extension refuses sub-interpreters).
#ifndef ZORBE_NOTEBOOK_ANALYSIS_SRC_PYTHON_SUPPORT_H_
#define ZORBE_NOTEBOOK_ANALYSIS_SRC_PYTHON_SUPPORT_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::notebook::internal {

using python::Ref;

// Node kinds the walk tells apart; every other node kind is `kOther`.
#define ZORBE_AST_KINDS(X)                                                                       \
  X(Module) X(Interactive) X(Expression) X(FunctionDef) X(AsyncFunctionDef) X(ClassDef)        \
  X(Return) X(Delete) X(Assign) X(TypeAlias) X(AugAssign) X(AnnAssign) X(For) X(AsyncFor)      \
  X(While) X(If) X(With) X(AsyncWith) X(Match) X(Raise) X(Try) X(TryStar) X(Assert) X(Import)  \
  X(ImportFrom) X(Global) X(Nonlocal) X(Expr) X(BoolOp) X(NamedExpr) X(BinOp) X(UnaryOp)       \
  X(Lambda) X(IfExp) X(Dict) X(Set) X(ListComp) X(SetComp) X(DictComp) X(GeneratorExp)        \
  X(Await) X(Yield) X(YieldFrom) X(Compare) X(Call) X(FormattedValue) X(Interpolation)         \
  X(JoinedStr) X(TemplateStr) X(Attribute) X(Subscript) X(Starred) X(Name) X(List) X(Tuple)    \
  X(Slice) X(ExceptHandler) X(withitem) X(match_case) X(MatchValue) X(MatchSequence)           \
  X(MatchMapping) X(MatchClass) X(MatchStar) X(MatchAs) X(MatchOr) X(TypeVar) X(Load)          \
  X(Store) X(Del)

// Field names read from nodes, interned once.
#define ZORBE_AST_FIELDS(X)                                                                      \
  X(annotation) X(arg) X(args) X(asname) X(bases) X(body) X(bound) X(cases) X(cause) X(cls)    \
  X(comparators) X(context_expr) X(ctx) X(decorator_list) X(defaults) X(elt) X(elts) X(exc)    \
  X(finalbody) X(format_spec) X(func) X(generators) X(guard) X(handlers) X(id) X(ifs) X(items) \
  X(iter) X(key) X(keys) X(keywords) X(kw_defaults) X(kwarg) X(kwd_patterns) X(kwonlyargs)     \
  X(left) X(lower) X(msg) X(name) X(names) X(operand) X(optional_vars) X(orelse) X(pattern)    \
  X(patterns) X(posonlyargs) X(rest) X(returns) X(right) X(slice) X(step) X(subject) X(target) \
  X(targets) X(test) X(type) X(type_params) X(upper) X(value) X(values) X(vararg)

enum class Kind : unsigned char {
  kOther,
#define ZORBE_KIND_ENUM(name) k##name,
  ZORBE_AST_KINDS(ZORBE_KIND_ENUM)
#undef ZORBE_KIND_ENUM
};

struct Interpreter {
  PyObject* compile = nullptr;         // builtins.compile
  PyObject* catch_warnings = nullptr;  // warnings.catch_warnings
  PyObject* filename = nullptr;        // "<notebook cell>"
  PyObject* mode_exec = nullptr;
  PyObject* mode_eval = nullptr;
  PyObject* only_ast = nullptr;  // PyCF_ONLY_AST
  // Open addressing on the type pointer: the look-up runs once per node, so
  // it is kept to a multiply, a shift and usually one comparison.
  static constexpr std::size_t kSlots = 512;
  std::array<PyTypeObject*, kSlots> kind_types{};
  std::array<Kind, kSlots> kind_values{};
  struct Fields {
#define ZORBE_FIELD_MEMBER(name) PyObject* name = nullptr;
    ZORBE_AST_FIELDS(ZORBE_FIELD_MEMBER)
#undef ZORBE_FIELD_MEMBER
  } field;

  static std::size_t slot_of(const PyTypeObject* type) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(type) >> 4) *
                                    0x9E3779B97F4A7C15ull >> 55) % kSlots;
  }
  void add_kind(PyTypeObject* type, Kind kind) {
    std::size_t slot = slot_of(type);
    while (kind_types[slot] != nullptr && kind_types[slot] != type) slot = (slot + 1) % kSlots;
    kind_types[slot] = type;
    kind_values[slot] = kind;
  }
  Kind kind_of(PyObject* node) const {
    const PyTypeObject* type = Py_TYPE(node);
    for (std::size_t slot = slot_of(type);; slot = (slot + 1) % kSlots) {
      if (kind_types[slot] == type) return kind_values[slot];
      if (kind_types[slot] == nullptr) return Kind::kOther;
    }
  }
};

// The process-wide objects, created on first use; null with a Python error
// set when they cannot be created (a later call tries again).
const Interpreter* interpreter();

// While one is entered on this thread, warnings are ignored (the caller's
// filters cannot turn a parser warning into an error, nor print it).
// Nested guards are free. Entering and leaving run a little Python code, so
// a signal handler may raise there (Ctrl-C): that exception is returned,
// never dropped.
class QuietWarnings {
 public:
  static python::Result<QuietWarnings> enter();
  QuietWarnings(QuietWarnings&& other) noexcept;
  QuietWarnings& operator=(QuietWarnings&&) = delete;
  // Leaves an outermost guard that exit() did not leave; an exception raised
  // then is dropped, so leave with exit() where one can be reported.
  ~QuietWarnings();

  // Leaves the guard; later calls do nothing.
  python::Result<void> exit();

 private:
  QuietWarnings() = default;
  Ref manager_;
  bool active_ = false;
  bool outermost_ = false;
};

// Whether `exception`, raised by the parser, is its verdict on the text: a
// SyntaxError, or a RecursionError or MemoryError when the text nests too
// deep. Anything else (Ctrl-C, an exception from a signal handler) is not.
bool is_parse_failure(PyObject* exception);

// The description of the current Python exception (cleared): its `msg` for
// a SyntaxError, else its str(), else its type name.
std::string describe_exception(PyObject* exception);

}  // namespace zorbe::notebook::internal

#endif  // ZORBE_NOTEBOOK_ANALYSIS_SRC_PYTHON_SUPPORT_H_
