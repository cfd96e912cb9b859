/*
 * Works out which names a scope defines itself and which it leaves to the scopes around it. Reads
 * and bindings are collected as they arrive, comprehension targets go to a stack of frames, and
 * finish() settles the balance. include_child() finishes an inner scope and passes its open names
 * outward.
 */
#include "zorbe/notebook/module_name_analyzer.h"

#include <algorithm>
#include <string>

#include "zorbe/notebook/names.h"

namespace zorbe::notebook {
namespace {

void insert(ScopeNameSet& set, std::string_view name) {
  if (!set.contains(name)) set.emplace(name);
}

// Loops over the smaller set and looks up in the larger one.
void remove_all(ScopeNameSet& from, const ScopeNameSet& names) {
  if (from.size() < names.size()) {
    std::erase_if(from, [&](const std::string& n) { return names.contains(n); });
  } else {
    for (const auto& n : names) from.erase(n);
  }
}

}  // namespace

bool ModuleNameAnalyzer::frames_hold(std::string_view name) const {
  return std::ranges::any_of(comprehension_scopes_,
                             [&](const ScopeNameSet& frame) { return frame.contains(name); });
}

void ModuleNameAnalyzer::require(std::string_view name) {
  if (is_python_builtin(name)) return;
  if (!comprehension_scopes_.empty()) {
    // Comprehensions are scopes of their own: a class body's names are not
    // visible in them.
    if (!frames_hold(name)) insert(required_, name);
    return;
  }
  // A class body runs in order and reads outer names until it binds its own: in "x = x" the read
  // comes first and stays required. Elsewhere finish() subtracts, whatever the order.
  if (is_class_body_ && defined_.contains(name)) return;
  insert(required_, name);
}

void ModuleNameAnalyzer::define(std::string_view name) { insert(defined_, name); }
void ModuleNameAnalyzer::declare_global(std::string_view name) { insert(globals_, name); }
void ModuleNameAnalyzer::declare_nonlocal(std::string_view name) { insert(nonlocals_, name); }

void ModuleNameAnalyzer::push_frame() { comprehension_scopes_.emplace_back(); }

void ModuleNameAnalyzer::pop_frame() {
  if (!comprehension_scopes_.empty()) comprehension_scopes_.pop_back();
}

void ModuleNameAnalyzer::bind_in_frame(std::string_view name) {
  if (!comprehension_scopes_.empty()) insert(comprehension_scopes_.back(), name);
}

ScopeNames ModuleNameAnalyzer::finish() && {
  remove_all(defined_, globals_);
  remove_all(defined_, nonlocals_);
  if (is_class_body_) {
    // Python itself supplies __class__ to the methods of a class.
    deferred_.erase("__class__");
  } else {
    remove_all(required_, defined_);
  }
  required_.merge(deferred_);
  for (const auto& name : globals_) {
    // Kept apart, so that no enclosing function's definition cancels a name declared global.
    if (auto node = required_.extract(name)) global_requires_.insert(std::move(node));
  }
  return ScopeNames{std::move(defined_), std::move(required_), std::move(global_requires_)};
}

void ModuleNameAnalyzer::include_child(ModuleNameAnalyzer&& child) {
  ScopeNames names = std::move(child).finish();
  if (is_class_body_) {
    // Methods do not see the names of the class body, so these bypass the check against defined_.
    for (auto& name : names.required) {
      if (!frames_hold(name)) insert(deferred_, name);
    }
  } else {
    for (const auto& name : names.required) require(name);
  }
  global_requires_.merge(names.global_requires);
}

}  // namespace zorbe::notebook
