// The scope bookkeeping of the cell name analysis.
//
// A `ModuleNameAnalyzer` records the names one Python scope binds and reads.
// The module gets one, and so does every function, lambda and class body
// while it is walked; comprehensions get no analyzer of their own but a frame
// on the stack of the analyzer in whose scope they stand. The walk over the
// syntax tree (cell_analysis.cc) drives it in source order; this class holds
// no Python objects and knows nothing of the tree.
//
// Binding and reading are unordered in module and function scopes (a read
// of a name the scope binds anywhere requires nothing), but a class body
// resolves reads in walking order, and functions nested in a class body do
// not see its names: their free names pass it unresolved ("deferred"),
// except `__class__`.
//
// Not thread-safe; one analyzer belongs to one walk.
#ifndef ZORBE_NOTEBOOK_MODULE_NAME_ANALYZER_H_
#define ZORBE_NOTEBOOK_MODULE_NAME_ANALYZER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zorbe/notebook/records.h"

namespace zorbe::notebook {

// The walk asks these sets once per name node, so they are hash sets; only
// the final result of a text is put in order (`NameSet`).
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ScopeNameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// What a closed scope leaves to its parent.
struct ScopeNames {
  ScopeNameSet defined;
  ScopeNameSet required;
  ScopeNameSet global_requires;  // read as globals here or in a nested scope
};

class ModuleNameAnalyzer {
 public:
  explicit ModuleNameAnalyzer(bool is_class_body = false) : is_class_body_(is_class_body) {}

  bool is_class_body() const { return is_class_body_; }

  // Records a read. Builtins are ignored; inside a comprehension a name held
  // by any frame is ignored; a class body ignores names it bound earlier.
  void require(std::string_view name);
  // Records a binding in this scope (never in a comprehension frame).
  void define(std::string_view name);
  void declare_global(std::string_view name);
  void declare_nonlocal(std::string_view name);

  // Comprehension frames: one per comprehension being walked.
  void push_frame();
  void pop_frame();
  void bind_in_frame(std::string_view name);  // into the innermost frame

  // Closes the scope and hands its sets over; the analyzer is spent.
  ScopeNames finish() &&;
  // Closes a nested scope and merges what it leaves open into this one.
  void include_child(ModuleNameAnalyzer&& child);

 private:
  bool frames_hold(std::string_view name) const;

  std::vector<ScopeNameSet> comprehension_scopes_;  // innermost last
  ScopeNameSet defined_;
  ScopeNameSet required_;
  ScopeNameSet globals_;
  ScopeNameSet nonlocals_;
  ScopeNameSet global_requires_;
  ScopeNameSet deferred_;  // used by class bodies only
  bool is_class_body_;
};

}  // namespace zorbe::notebook

#endif  // ZORBE_NOTEBOOK_MODULE_NAME_ANALYZER_H_
