/*
 * Connects the analysis to the running Python interpreter. It loads the needed functions, strings
 * and syntax node types once, silences warnings while a guard is entered, and turns parser
 * exceptions into text. Guards nest through a counter per thread: the outermost one enters and
 * leaves Python's catch_warnings, the inner ones only count.
 */
#include "python_support.h"

#include <utility>

namespace zorbe::notebook::internal {
namespace {

// Stores a new reference in slot, which the Interpreter keeps.
bool intern(PyObject*& slot, const char* text) {
  slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

// Fills `out`; on failure leaves a Python error set. What it created before
// failing stays referenced: it is a handful of immortal-enough objects and
// the next attempt starts over.
bool load(Interpreter& out) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  out.compile = PyObject_GetAttrString(builtins.get(), "compile");
  if (out.compile == nullptr) return false;
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  out.catch_warnings = PyObject_GetAttrString(warnings.get(), "catch_warnings");
  if (out.catch_warnings == nullptr) return false;
  if (!intern(out.filename, "<notebook cell>") || !intern(out.mode_exec, "exec") ||
      !intern(out.mode_eval, "eval")) {
    return false;
  }
  out.only_ast = PyLong_FromLong(PyCF_ONLY_AST);
  if (out.only_ast == nullptr) return false;

  Ref ast = Ref::steal(PyImport_ImportModule("_ast"));
  if (!ast) return false;
  struct Named {
    const char* name;
    Kind kind;
  };
  // Built from the same macro list as the enum, so the type names and kinds cannot drift apart.
  static constexpr Named kNamed[] = {
#define ZORBE_KIND_ENTRY(name) {#name, Kind::k##name},
      ZORBE_AST_KINDS(ZORBE_KIND_ENTRY)
#undef ZORBE_KIND_ENTRY
  };
  for (const auto& [name, kind] : kNamed) {
    PyObject* type = nullptr;
    if (PyObject_GetOptionalAttrString(ast.get(), name, &type) < 0) return false;
    if (type == nullptr) continue;  // a kind this interpreter does not have
    if (PyType_Check(type)) out.add_kind(reinterpret_cast<PyTypeObject*>(type), kind);
    // The `_ast` module keeps its types alive for the process.
    Py_DECREF(type);
  }
#define ZORBE_FIELD_INTERN(name) \
  if (!intern(out.field.name, #name)) return false;
  ZORBE_AST_FIELDS(ZORBE_FIELD_INTERN)
#undef ZORBE_FIELD_INTERN
  return true;
}

}  // namespace

const Interpreter* interpreter() {
  static Interpreter* loaded = nullptr;  // guarded by the interpreter lock
  if (loaded == nullptr) {
    auto* candidate = new Interpreter();
    if (!load(*candidate)) {
      delete candidate;
      return nullptr;
    }
    // Published only once load() has succeeded, so callers never get a partly filled Interpreter.
    loaded = candidate;
  }
  return loaded;
}

namespace {
thread_local int quiet_depth = 0;
}  // namespace

python::Result<QuietWarnings> QuietWarnings::enter() {
  QuietWarnings guard;
  // Set before the counter goes up: on each failing return below, the destructor then sees an
  // active guard and brings the counter down again.
  guard.active_ = true;
  if (quiet_depth++ > 0) return guard;
  guard.outermost_ = true;
  const Interpreter* py = interpreter();
  if (py == nullptr) return std::unexpected(python::Error::fetch());
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "action", "ignore"));
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!kwargs || !empty) return std::unexpected(python::Error::fetch());
  Ref manager = Ref::steal(PyObject_Call(py->catch_warnings, empty.get(), kwargs.get()));
  if (!manager) return std::unexpected(python::Error::fetch());
  Ref entered = Ref::steal(PyObject_CallMethod(manager.get(), "__enter__", nullptr));
  if (!entered) return std::unexpected(python::Error::fetch());
  // Handed to the guard only after __enter__ succeeded, so that __exit__ is not called on a
  // manager that was never entered.
  guard.manager_ = std::move(manager);
  return guard;
}

// Clears the flags of the moved-from guard, or its destructor would lower the counter a second
// time.
QuietWarnings::QuietWarnings(QuietWarnings&& other) noexcept
    : manager_(std::move(other.manager_)),
      active_(std::exchange(other.active_, false)),
      outermost_(std::exchange(other.outermost_, false)) {}

python::Result<void> QuietWarnings::exit() {
  if (!active_) return {};
  // Cleared before any Python code runs, so a failing __exit__ is not repeated by the destructor.
  active_ = false;
  --quiet_depth;
  if (!outermost_ || !manager_) return {};
  Ref manager = std::move(manager_);
  // Three None arguments tell the manager that the block ended without an exception.
  Ref exited = Ref::steal(PyObject_CallMethod(manager.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) return std::unexpected(python::Error::fetch());
  return {};
}

QuietWarnings::~QuietWarnings() {
  if (!active_) return;
  // Only reached on a path that already returns an error (or a result);
  // the indicator is kept as it was.
  PyObject* pending = PyErr_GetRaisedException();
  (void)exit();
  // Puts back the earlier exception, or clears the indicator if there was none.
  PyErr_SetRaisedException(pending);
}

// Subclasses match as well, so an IndentationError counts as a SyntaxError.
bool is_parse_failure(PyObject* exception) {
  return PyErr_GivenExceptionMatches(exception, PyExc_SyntaxError) ||
         PyErr_GivenExceptionMatches(exception, PyExc_RecursionError) ||
         PyErr_GivenExceptionMatches(exception, PyExc_MemoryError);
}

// Tries the sources of text in turn, and an empty or unreadable one leads to the next. Errors
// raised on the way are cleared, so the call always yields some text.
std::string describe_exception(PyObject* exception) {
  auto text_of = [](PyObject* object) -> std::string {
    if (object == nullptr || !PyUnicode_Check(object)) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    // A str with lone surrogates has no UTF-8 form. It counts as empty.
    if (data == nullptr) {
      PyErr_Clear();
      return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
  };
  std::string text;
  if (PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError))) {
    Ref msg = Ref::steal(PyObject_GetAttrString(exception, "msg"));
    if (!msg) PyErr_Clear();
    text = text_of(msg.get());
  }
  if (text.empty()) {
    Ref str = Ref::steal(PyObject_Str(exception));
    if (!str) PyErr_Clear();
    text = text_of(str.get());
  }
  // A MemoryError raised without a message, for example, ends up as "MemoryError".
  if (text.empty()) text = Py_TYPE(exception)->tp_name;
  return text;
}

}  // namespace zorbe::notebook::internal
