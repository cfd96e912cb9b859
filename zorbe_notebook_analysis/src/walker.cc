#include "walker.h"

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>


namespace zorbe::notebook::internal {
namespace {

// The walk over one syntax tree. It keeps its own stack of pending steps
// instead of recursing, so the depth of the tree (CPython builds trees
// thousands of levels deep, e.g. a long chain of `+`) costs heap, not C++
// stack. A node's visit performs what must happen at once and schedules its
// children and the scope steps that must follow them, in source order.
//
// Node pointers in the stack are borrowed: the tree is owned by the caller
// for the whole walk and nothing mutates it, so every child stays referenced
// by its parent's attribute dict.
class Walker {
 public:
  explicit Walker(const Interpreter& py) : py_(py), f_(py.field) {}

  // Walks `root` in a fresh module scope. False with a Python error set when
  // a node lacks an expected attribute.
  bool run(PyObject* root) {
    stack_.reserve(64);
    pending_.reserve(16);
    scopes_.reserve(4);
    scopes_.emplace_back(false);
    stack_.push_back({Step::kVisit, root});
    while (!stack_.empty()) {
      const Task task = stack_.back();
      stack_.pop_back();
      if (!perform(task)) return false;
    }
    return true;
  }

  ScopeNames finish() && {
    if (scopes_.empty()) return {};
    return std::move(scopes_.front()).finish();
  }

 private:
  enum class Step : unsigned char {
    kVisit,
    kOpenFunction,   // a function or lambda scope becomes current
    kOpenClass,      // a class body scope becomes current
    kBindArguments,  // parameters of an `arguments` node into the current scope
    kClose,          // the current scope is merged into its parent
    kOpenFrame,
    kCloseFrame,
    kFrameTargets,   // the names a comprehension target binds, into the frame
    kDefine,         // a name (a str) bound in the current scope
  };
  struct Task {
    Step step;
    PyObject* object;
  };

  ModuleNameAnalyzer& scope() { return scopes_.back(); }

  bool perform(const Task& task) {
    switch (task.step) {
      case Step::kVisit: {
        pending_.clear();
        if (!visit(task.object)) return false;
        stack_.insert(stack_.end(), pending_.rbegin(), pending_.rend());
        return true;
      }
      case Step::kOpenFunction:
        scopes_.emplace_back(false);
        return true;
      case Step::kOpenClass:
        scopes_.emplace_back(true);
        return true;
      case Step::kBindArguments:
        return bind_arguments(task.object);
      case Step::kClose: {
        if (scopes_.size() < 2) return true;
        ModuleNameAnalyzer child = std::move(scopes_.back());
        scopes_.pop_back();
        scope().include_child(std::move(child));
        return true;
      }
      case Step::kOpenFrame:
        scope().push_frame();
        return true;
      case Step::kCloseFrame:
        scope().pop_frame();
        return true;
      case Step::kFrameTargets:
        return collect_target_names(task.object);
      case Step::kDefine: {
        std::string_view name;
        if (!text(task.object, name)) return false;
        scope().define(name);
        return true;
      }
    }
    return true;
  }

  // --- reading nodes --------------------------------------------------------

  // A borrowed attribute (see the class comment); null with an error set.
  // Syntax nodes keep their fields in their instance dict, which is read
  // directly: this runs a few times per node.
  static PyObject* get(PyObject* node, PyObject* field) {
    const Py_ssize_t offset = Py_TYPE(node)->tp_dictoffset;
    PyObject* dict = offset > 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + offset)
                                : nullptr;
    if (dict != nullptr && PyDict_CheckExact(dict)) {
      PyObject* value = PyDict_GetItemWithError(dict, field);
      if (value != nullptr) return value;
      if (PyErr_Occurred()) return nullptr;
    }
    PyObject* value = PyObject_GetAttr(node, field);
    if (value != nullptr) Py_DECREF(value);
    return value;
  }

  static bool text(PyObject* object, std::string_view& out) {
    if (!PyUnicode_Check(object)) {
      PyErr_SetString(PyExc_TypeError, "syntax tree holds a name that is not a str");
      return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  // Items of a list field; anything else (None) has none.
  static std::span<PyObject*> items(PyObject* list) {
    if (!PyList_Check(list)) return {};
    return {PySequence_Fast_ITEMS(list), static_cast<std::size_t>(PyList_GET_SIZE(list))};
  }

  // --- scheduling -----------------------------------------------------------

  void then(Step step, PyObject* object = nullptr) { pending_.push_back({step, object}); }

  void then_visit(PyObject* node) {
    if (node != nullptr && !Py_IsNone(node)) pending_.push_back({Step::kVisit, node});
  }

  bool then_visit(PyObject* node, PyObject* field) {
    PyObject* child = get(node, field);
    if (child == nullptr) return false;
    then_visit(child);
    return true;
  }

  bool then_visit_all(PyObject* node, PyObject* field) {
    PyObject* list = get(node, field);
    if (list == nullptr) return false;
    for (PyObject* child : items(list)) then_visit(child);
    return true;
  }

  bool then_visit_fields(PyObject* node, std::initializer_list<PyObject*> fields) {
    for (PyObject* field : fields) {
      PyObject* child = get(node, field);
      if (child == nullptr) return false;
      if (PyList_Check(child)) {
        for (PyObject* item : items(child)) then_visit(item);
      } else {
        then_visit(child);
      }
    }
    return true;
  }

  // The values of `keyword` nodes (a call's or a class's keywords).
  bool then_visit_keyword_values(PyObject* node) {
    PyObject* keywords = get(node, f_.keywords);
    if (keywords == nullptr) return false;
    for (PyObject* keyword : items(keywords)) {
      if (!then_visit(keyword, f_.value)) return false;
    }
    return true;
  }

  // Annotations and defaults of parameters, walked in the defining scope:
  // each positional-only, positional and keyword-only parameter's annotation
  // then default, then the annotations of `*args` and `**kwargs`.
  bool visit_arguments_in_defining_scope(PyObject* arguments) {
    PyObject* posonly = get(arguments, f_.posonlyargs);
    PyObject* args = posonly ? get(arguments, f_.args) : nullptr;
    PyObject* defaults = args ? get(arguments, f_.defaults) : nullptr;
    PyObject* kwonly = defaults ? get(arguments, f_.kwonlyargs) : nullptr;
    PyObject* kw_defaults = kwonly ? get(arguments, f_.kw_defaults) : nullptr;
    if (kw_defaults == nullptr) return false;
    std::vector<PyObject*> positional;
    for (PyObject* arg : items(posonly)) positional.push_back(arg);
    for (PyObject* arg : items(args)) positional.push_back(arg);
    auto default_values = items(defaults);
    // Defaults belong to the last parameters.
    const std::size_t first_default = positional.size() - std::min(positional.size(), default_values.size());
    for (std::size_t i = 0; i < positional.size(); ++i) {
      if (!then_visit(positional[i], f_.annotation)) return false;
      if (i >= first_default) then_visit(default_values[i - first_default]);
    }
    auto keyword_defaults = items(kw_defaults);
    auto keyword_only = items(kwonly);
    for (std::size_t i = 0; i < keyword_only.size(); ++i) {
      if (!then_visit(keyword_only[i], f_.annotation)) return false;
      if (i < keyword_defaults.size()) then_visit(keyword_defaults[i]);
    }
    for (PyObject* field : {f_.vararg, f_.kwarg}) {
      PyObject* arg = get(arguments, field);
      if (arg == nullptr) return false;
      if (!Py_IsNone(arg) && !then_visit(arg, f_.annotation)) return false;
    }
    return true;
  }

  bool bind_arguments(PyObject* arguments) {
    for (PyObject* field : {f_.posonlyargs, f_.args, f_.kwonlyargs, f_.vararg, f_.kwarg}) {
      PyObject* value = get(arguments, field);
      if (value == nullptr) return false;
      auto bind = [&](PyObject* arg) {
        PyObject* name = get(arg, f_.arg);
        std::string_view id;
        if (name == nullptr || !text(name, id)) return false;
        scope().define(id);
        return true;
      };
      if (PyList_Check(value)) {
        for (PyObject* arg : items(value)) {
          if (!bind(arg)) return false;
        }
      } else if (!Py_IsNone(value) && !bind(value)) {
        return false;
      }
    }
    return true;
  }

  // Comprehension targets bind in the innermost frame; the target itself is
  // not walked. Nested tuples are unpacked with a local stack.
  bool collect_target_names(PyObject* target) {
    std::vector<PyObject*> todo{target};
    while (!todo.empty()) {
      PyObject* node = todo.back();
      todo.pop_back();
      switch (py_.kind_of(node)) {
        case Kind::kName: {
          PyObject* id = get(node, f_.id);
          std::string_view name;
          if (id == nullptr || !text(id, name)) return false;
          scope().bind_in_frame(name);
          break;
        }
        case Kind::kStarred: {
          PyObject* value = get(node, f_.value);
          if (value == nullptr) return false;
          todo.push_back(value);
          break;
        }
        case Kind::kList:
        case Kind::kTuple: {
          PyObject* elts = get(node, f_.elts);
          if (elts == nullptr) return false;
          for (PyObject* elt : items(elts)) todo.push_back(elt);
          break;
        }
        default:
          break;  // attributes and subscripts bind no name
      }
    }
    return true;
  }

  // The first iterable is resolved outside the comprehension's frame, the
  // later ones and the conditions inside it.
  bool visit_comprehension_parts(PyObject* node, std::initializer_list<PyObject*> elements) {
    PyObject* generators = get(node, f_.generators);
    if (generators == nullptr) return false;
    bool first = true;
    for (PyObject* generator : items(generators)) {
      if (!then_visit(generator, f_.iter)) return false;
      if (first) then(Step::kOpenFrame);
      first = false;
      PyObject* target = get(generator, f_.target);
      if (target == nullptr) return false;
      then(Step::kFrameTargets, target);
      if (!then_visit_all(generator, f_.ifs)) return false;
    }
    if (!then_visit_fields(node, elements)) return false;
    if (!first) then(Step::kCloseFrame);
    return true;
  }

  std::string_view imported_name(std::string_view name, bool plain_import) {
    if (plain_import) return name.substr(0, name.find('.'));
    return name;
  }

  bool define_imports(PyObject* node, bool plain_import) {
    PyObject* names = get(node, f_.names);
    if (names == nullptr) return false;
    for (PyObject* alias : items(names)) {
      PyObject* asname = get(alias, f_.asname);
      if (asname == nullptr) return false;
      std::string_view bound;
      if (!Py_IsNone(asname)) {
        if (!text(asname, bound)) return false;
      } else {
        PyObject* name = get(alias, f_.name);
        if (name == nullptr || !text(name, bound)) return false;
        if (!plain_import && bound == "*") continue;  // binds nothing we can name
        bound = imported_name(bound, plain_import);
      }
      scope().define(bound);
    }
    return true;
  }

  bool declare(PyObject* node, bool global) {
    PyObject* names = get(node, f_.names);
    if (names == nullptr) return false;
    for (PyObject* name : items(names)) {
      std::string_view id;
      if (!text(name, id)) return false;
      global ? scope().declare_global(id) : scope().declare_nonlocal(id);
    }
    return true;
  }

  // Schedules a name binding after what was scheduled so far, if present.
  bool then_define(PyObject* node, PyObject* field) {
    PyObject* name = get(node, field);
    if (name == nullptr) return false;
    if (!Py_IsNone(name)) then(Step::kDefine, name);
    return true;
  }

  bool define_now(PyObject* node, PyObject* field) {
    PyObject* name = get(node, field);
    if (name == nullptr) return false;
    if (Py_IsNone(name)) return true;
    std::string_view id;
    if (!text(name, id)) return false;
    scope().define(id);
    return true;
  }

  // --- the node kinds -------------------------------------------------------

  bool visit(PyObject* node) {
    switch (py_.kind_of(node)) {
      case Kind::kModule:
      case Kind::kInteractive:
        return then_visit_all(node, f_.body);
      case Kind::kExpression:
        return then_visit(node, f_.body);

      case Kind::kFunctionDef:
      case Kind::kAsyncFunctionDef: {
        // The child scope opens only for the body: the parameters' names go
        // into it, everything before the body is walked in this scope.
        if (!define_now(node, f_.name) || !then_visit_all(node, f_.decorator_list)) return false;
        PyObject* arguments = get(node, f_.args);
        if (arguments == nullptr || !visit_arguments_in_defining_scope(arguments)) return false;
        if (!then_visit(node, f_.returns) || !then_visit_all(node, f_.type_params)) return false;
        then(Step::kOpenFunction);
        then(Step::kBindArguments, arguments);
        if (!then_visit_all(node, f_.body)) return false;
        then(Step::kClose);
        return true;
      }
      case Kind::kLambda: {
        PyObject* arguments = get(node, f_.args);
        if (arguments == nullptr || !visit_arguments_in_defining_scope(arguments)) return false;
        then(Step::kOpenFunction);
        then(Step::kBindArguments, arguments);
        if (!then_visit(node, f_.body)) return false;
        then(Step::kClose);
        return true;
      }
      case Kind::kClassDef: {
        if (!define_now(node, f_.name) || !then_visit_all(node, f_.decorator_list) ||
            !then_visit_all(node, f_.bases) || !then_visit_keyword_values(node) ||
            !then_visit_all(node, f_.type_params)) {
          return false;
        }
        then(Step::kOpenClass);
        if (!then_visit_all(node, f_.body)) return false;
        then(Step::kClose);
        return true;
      }

      case Kind::kReturn:
      case Kind::kExpr:
      case Kind::kAwait:
      case Kind::kYield:
      case Kind::kYieldFrom:
      case Kind::kStarred:
      case Kind::kAttribute:  // the attribute's name is no name
      case Kind::kMatchValue:
        return then_visit(node, f_.value);
      case Kind::kDelete:
        return then_visit_all(node, f_.targets);
      case Kind::kAssign:
        return then_visit_fields(node, {f_.targets, f_.value});
      case Kind::kTypeAlias:
        return then_visit_fields(node, {f_.name, f_.type_params, f_.value});
      case Kind::kAugAssign: {
        // `x += 1` reads x before binding it.
        PyObject* target = get(node, f_.target);
        if (target == nullptr) return false;
        if (py_.kind_of(target) == Kind::kName) {
          PyObject* id = get(target, f_.id);
          std::string_view name;
          if (id == nullptr || !text(id, name)) return false;
          scope().require(name);
        }
        return then_visit_fields(node, {f_.target, f_.value});
      }
      case Kind::kAnnAssign:
        return then_visit_fields(node, {f_.target, f_.annotation, f_.value});
      case Kind::kFor:
      case Kind::kAsyncFor:
        return then_visit_fields(node, {f_.target, f_.iter, f_.body, f_.orelse});
      case Kind::kWhile:
      case Kind::kIf:
      case Kind::kIfExp:
        return then_visit_fields(node, {f_.test, f_.body, f_.orelse});
      case Kind::kWith:
      case Kind::kAsyncWith:
        return then_visit_fields(node, {f_.items, f_.body});
      case Kind::kwithitem:
        return then_visit_fields(node, {f_.context_expr, f_.optional_vars});
      case Kind::kMatch:
        return then_visit_fields(node, {f_.subject, f_.cases});
      case Kind::kmatch_case:
        return then_visit_fields(node, {f_.pattern, f_.guard, f_.body});
      case Kind::kRaise:
        return then_visit_fields(node, {f_.exc, f_.cause});
      case Kind::kTry:
      case Kind::kTryStar:
        return then_visit_fields(node, {f_.body, f_.handlers, f_.orelse, f_.finalbody});
      case Kind::kExceptHandler:
        return then_visit(node, f_.type) && then_define(node, f_.name) &&
               then_visit_all(node, f_.body);
      case Kind::kAssert:
        return then_visit_fields(node, {f_.test, f_.msg});
      case Kind::kImport:
        return define_imports(node, true);
      case Kind::kImportFrom:
        return define_imports(node, false);
      case Kind::kGlobal:
        return declare(node, true);
      case Kind::kNonlocal:
        return declare(node, false);

      case Kind::kBoolOp:
      case Kind::kJoinedStr:
      case Kind::kTemplateStr:
        return then_visit_all(node, f_.values);
      case Kind::kNamedExpr:
        // The target is a Store name: it binds in this scope, never in a
        // comprehension frame.
        return then_visit_fields(node, {f_.target, f_.value});
      case Kind::kBinOp:
        return then_visit_fields(node, {f_.left, f_.right});
      case Kind::kUnaryOp:
        return then_visit(node, f_.operand);
      case Kind::kDict:  // an unpacking entry has a None key
        return then_visit_fields(node, {f_.keys, f_.values});
      case Kind::kSet:
      case Kind::kList:
      case Kind::kTuple:
        return then_visit_all(node, f_.elts);
      case Kind::kListComp:
      case Kind::kSetComp:
      case Kind::kGeneratorExp:
        return visit_comprehension_parts(node, {f_.elt});
      case Kind::kDictComp:
        return visit_comprehension_parts(node, {f_.key, f_.value});
      case Kind::kCompare:
        return then_visit_fields(node, {f_.left, f_.comparators});
      case Kind::kCall:
        return then_visit_fields(node, {f_.func, f_.args}) && then_visit_keyword_values(node);
      case Kind::kFormattedValue:
      case Kind::kInterpolation:
        return then_visit_fields(node, {f_.value, f_.format_spec});
      case Kind::kSubscript:
        return then_visit_fields(node, {f_.value, f_.slice});
      case Kind::kSlice:
        return then_visit_fields(node, {f_.lower, f_.upper, f_.step});
      case Kind::kName: {
        PyObject* id = get(node, f_.id);
        PyObject* ctx = id ? get(node, f_.ctx) : nullptr;
        std::string_view name;
        if (ctx == nullptr || !text(id, name)) return false;
        if (py_.kind_of(ctx) == Kind::kLoad) {
          scope().require(name);
        } else {
          scope().define(name);  // Store and Del both bind
        }
        return true;
      }

      case Kind::kMatchSequence:
      case Kind::kMatchOr:
        return then_visit_all(node, f_.patterns);
      case Kind::kMatchMapping:
        return then_visit_fields(node, {f_.keys, f_.patterns}) && then_define(node, f_.rest);
      case Kind::kMatchClass:  // keyword attribute names are no names
        return then_visit_fields(node, {f_.cls, f_.patterns, f_.kwd_patterns});
      case Kind::kMatchStar:
        return define_now(node, f_.name);
      case Kind::kMatchAs:
        return then_visit(node, f_.pattern) && then_define(node, f_.name);
      case Kind::kTypeVar:  // type parameter names bind nothing
        return then_visit(node, f_.bound);

      case Kind::kLoad:
      case Kind::kStore:
      case Kind::kDel:
      case Kind::kOther:
        return true;
    }
    return true;
  }

  const Interpreter& py_;
  const Interpreter::Fields& f_;
  std::vector<ModuleNameAnalyzer> scopes_;  // the module first, current last
  std::vector<Task> stack_;
  std::vector<Task> pending_;  // what the current visit schedules, in order
};

}  // namespace

std::optional<ScopeNames> walk_module_names(const Interpreter& py, PyObject* root) {
  Walker walker(py);
  if (!walker.run(root)) return std::nullopt;
  return std::move(walker).finish();
}

}  // namespace zorbe::notebook::internal
