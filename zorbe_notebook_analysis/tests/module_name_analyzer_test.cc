/*
 * Feeds ModuleNameAnalyzer by hand the events a syntax walk would produce and checks how it sorts
 * names into defined, required and global_requires. Calls go in walking order, a nested scope is
 * moved into its parent with include_child, and finish comes last on an rvalue. Passing true to
 * the constructor selects class-body rules.
 */
#include "zorbe/notebook/module_name_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorbe::notebook {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::IsEmpty;

TEST(ModuleNameAnalyzer, ModuleScopeIgnoresOrderOfReadAndBinding) {
  ModuleNameAnalyzer module;
  module.require("x");
  module.define("x");
  // The builtin len has no binding here, yet must not show up in required.
  module.require("len");
  auto names = std::move(module).finish();
  EXPECT_THAT(names.defined, UnorderedElementsAre("x"));
  EXPECT_THAT(names.required, IsEmpty());
}

TEST(ModuleNameAnalyzer, ClassBodyResolvesInWalkingOrderAndDefersNestedReads) {
  ModuleNameAnalyzer klass(true);
  klass.define("y");
  klass.require("y");
  // Read before its binding, so z stays required even though the class body defines it on the next
  // step.
  klass.require("z");
  klass.define("z");
  ModuleNameAnalyzer method;
  method.require("y");
  method.require("__class__");
  // The method's read of y skips the class body's own y and becomes a requirement, while __class__
  // is satisfied by the enclosing class.
  klass.include_child(std::move(method));
  auto names = std::move(klass).finish();
  EXPECT_THAT(names.required, UnorderedElementsAre("y", "z"));
}

TEST(ModuleNameAnalyzer, FramesHideTargetsAndTheClassBody) {
  ModuleNameAnalyzer klass(true);
  klass.define("n");
  klass.push_frame();
  klass.bind_in_frame("i");
  klass.require("i");
  klass.require("n");
  klass.pop_frame();
  auto names = std::move(klass).finish();
  EXPECT_THAT(names.required, UnorderedElementsAre("n"));
}

TEST(ModuleNameAnalyzer, GlobalsTravelUpAndLeaveDefines) {
  ModuleNameAnalyzer module;
  ModuleNameAnalyzer function;
  function.declare_global("g");
  function.define("g");
  function.require("g");
  // Because g was declared global, its define must not surface in the module's defined set.
  module.include_child(std::move(function));
  auto names = std::move(module).finish();
  EXPECT_THAT(names.defined, IsEmpty());
  EXPECT_THAT(names.global_requires, UnorderedElementsAre("g"));
}

TEST(ModuleNameAnalyzer, NonlocalNamesPassToTheParent) {
  ModuleNameAnalyzer outer;
  ModuleNameAnalyzer inner;
  inner.declare_nonlocal("v");
  inner.define("v");
  inner.require("v");
  outer.include_child(std::move(inner));
  auto names = std::move(outer).finish();
  EXPECT_THAT(names.required, UnorderedElementsAre("v"));
}

}  // namespace
}  // namespace zorbe::notebook
