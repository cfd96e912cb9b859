/*
 * Tests the path from notebook cells to an execution plan. Cells are built from seeded names or
 * from source, analyze_cells links each needed name to the cell that defines it, and plan_notebook
 * or expand_single_anchor walks those edges from the anchors. Edges run from the defining cell to
 * the requiring one, and plans list cell ids in notebook order.
 */
#include "zorbe/notebook/planning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorbe/testing/embedded_python.h"

namespace zorbe::notebook {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Ids = std::vector<std::string>;

// A cell given by its seeds alone: the planner sees the same names as from a
// source, without parsing.
CellInput seeded(std::string id, std::vector<std::string> defines,
                 std::vector<std::string> requires_, bool include = true) {
  CellInput cell;
  cell.id = std::move(id);
  cell.extra_defines = std::move(defines);
  // The parameter carries a trailing underscore because requires is a keyword since C++20.
  cell.extra_requires = std::move(requires_);
  cell.include = include;
  return cell;
}

CellInput sourced(std::string id, std::string source) {
  CellInput cell;
  cell.id = std::move(id);
  cell.source = std::move(source);
  return cell;
}

class Planning : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the interpreter is up before any cell source
  // is analyzed.
  static void SetUpTestSuite() { zorbe::testing::ensure_interpreter(); }
};

TEST_F(Planning, LinksToTheLatestEarlierDefiner) {
  // Cell 2 links to 1 rather than 0, since 1 defines x later. Cell 3 takes a from 1 and b from 0,
  // and gets no edge for later, which only cell 4, after it, defines. That leaves three edges.
  const std::vector<CellInput> cells = {
      seeded("0", {"x", "b"}, {}), seeded("1", {"x", "a"}, {}), seeded("2", {}, {"x"}),
      seeded("3", {}, {"a", "b", "later"}), seeded("4", {"later"}, {}),
  };
  const NotebookAnalysis analysis = analyze_cells(cells).value();
  ASSERT_EQ(analysis.cells.size(), 5u);
  // An ASSERT rather than an EXPECT, because the checks below index into edges and must not run on
  // a shorter vector.
  ASSERT_EQ(analysis.edges.size(), 3u);
  // Edges by requiring cell, then by the first sorted name per definer.
  EXPECT_EQ(analysis.edges[0].from, "1");
  EXPECT_EQ(analysis.edges[0].to, "2");
  EXPECT_THAT(analysis.edges[0].names, ElementsAre("x"));
  EXPECT_EQ(analysis.edges[1].from, "1");
  EXPECT_EQ(analysis.edges[1].to, "3");
  EXPECT_THAT(analysis.edges[1].names, ElementsAre("a"));
  EXPECT_EQ(analysis.edges[2].from, "0");
  EXPECT_EQ(analysis.edges[2].to, "3");
  EXPECT_THAT(analysis.edges[2].names, ElementsAre("b"));
}

TEST_F(Planning, OneEdgePerPairWithSortedNames) {
  // Cell 2 reads two names from cell 0, which must share one edge with the names sorted, although
  // b comes first in both sources. The builtin print adds no edge.
  const std::vector<CellInput> cells = {
      sourced("0", "b = 1\na = 2"), sourced("1", "c = 3"), sourced("2", "print(b, a, c)"),
  };
  const NotebookAnalysis analysis = analyze_cells(cells).value();
  ASSERT_EQ(analysis.edges.size(), 2u);
  EXPECT_EQ(analysis.edges[0].from, "0");
  EXPECT_THAT(analysis.edges[0].names, ElementsAre("a", "b"));
  EXPECT_EQ(analysis.edges[1].from, "1");
  EXPECT_THAT(analysis.edges[1].names, ElementsAre("c"));
}

TEST_F(Planning, BrokenCellStillLinksThroughSeedsAndExpressions) {
  // The source does not parse, so the cell's names can come only from its seed y and its
  // expression x. These still give the chain 0 to 1 to 2.
  CellInput broken = sourced("1", "def (");
  broken.extra_defines = {"y"};
  broken.expressions = {"x"};
  const std::vector<CellInput> cells = {seeded("0", {"x"}, {}), broken,
                                        seeded("2", {}, {"y"})};
  const NotebookAnalysis analysis = analyze_cells(cells).value();
  // The syntax error is recorded on the cell, while analyze_cells as a whole still returns a
  // value.
  ASSERT_TRUE(analysis.cells[1].error.has_value());
  ASSERT_EQ(analysis.edges.size(), 2u);
  EXPECT_EQ(analysis.edges[0].from, "0");
  EXPECT_EQ(analysis.edges[0].to, "1");
  EXPECT_EQ(analysis.edges[1].from, "1");
  EXPECT_EQ(analysis.edges[1].to, "2");
}

// One row of the selection table: order holds the expected ids in sequence, and what labels the
// row in failure output.
struct PlanCase {
  std::string what;
  std::vector<CellInput> cells;
  Ids anchors;
  PlanMode mode;
  Ids order;
};

TEST_F(Planning, SelectsAroundAnchors) {
  const std::vector<CellInput> chain = {
      seeded("0", {"a"}, {}), seeded("1", {"b"}, {"a"}), seeded("2", {}, {"b"})};
  const std::vector<CellInput> shadowed = {
      seeded("0", {"x"}, {}), seeded("1", {"x"}, {}), seeded("2", {}, {"x"})};
  const std::vector<CellInput> hidden_anchor = {
      seeded("0", {"a"}, {}), seeded("1", {}, {"a"}, false), seeded("2", {}, {})};
  // Cell 1 is excluded but sits between 0 and 2. Going upstream from 2 must still pass through it
  // to reach 0, giving 0 and 2.
  const std::vector<CellInput> via_hidden = {
      seeded("0", {"a"}, {}), seeded("1", {"b"}, {"a"}, false), seeded("2", {}, {"b"})};
  const std::vector<CellInput> mixed = {
      seeded("0", {}, {}), seeded("1", {}, {}, false), seeded("2", {}, {})};
  const auto downstream = PlanMode::kDownstream;
  const auto upstream = PlanMode::kUpstream;
  const auto anchors_only = PlanMode::kAnchorsOnly;
  // Repeated anchors count once and unknown ones select nothing, whereas an empty anchor list
  // selects every included cell. Mode values without a named enumerator, such as 3 and 255, are
  // built on purpose to pin down the fallback to downstream.
  const PlanCase cases[] = {
      {"empty notebook", {}, {"0"}, upstream, {}},
      {"no anchors: every included cell", mixed, {}, upstream, {"0", "2"}},
      {"no anchors in any mode", mixed, {}, anchors_only, {"0", "2"}},
      {"unknown anchors", chain, {"9", "x"}, upstream, {}},
      {"anchors only, notebook order", chain, {"2", "0", "2"}, anchors_only, {"0", "2"}},
      {"anchors only, excluded anchor", mixed, {"1", "2"}, anchors_only, {"2"}},
      {"upstream of a chain", chain, {"2"}, upstream, {"0", "1", "2"}},
      {"upstream of the middle", chain, {"1"}, upstream, {"0", "1"}},
      {"downstream of the start", chain, {"0"}, downstream, {"0", "1", "2"}},
      {"downstream of the middle", chain, {"1"}, downstream, {"1", "2"}},
      {"mode 3 acts as downstream", chain, {"1"}, PlanMode{3}, {"1", "2"}},
      {"mode 255 acts as downstream", chain, {"0"}, PlanMode{255}, {"0", "1", "2"}},
      {"latest definer only", shadowed, {"2"}, upstream, {"1", "2"}},
      {"definer only later", {seeded("0", {}, {"x"}), seeded("1", {"x"}, {})}, {"0"}, upstream,
       {"0"}},
      {"excluded anchor lists its dependencies", hidden_anchor, {"1"}, upstream, {"0"}},
      {"walk goes through excluded cells", via_hidden, {"2"}, upstream, {"0", "2"}},
      {"union over anchors", chain, {"1", "0"}, upstream, {"0", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExecutionPlan plan = plan_notebook(PlanRequest{c.cells, c.anchors, c.mode}).value();
    EXPECT_THAT(plan.order, ElementsAreArray(c.order));
    // The analysis covers the whole notebook, however few cells the plan selects.
    EXPECT_EQ(plan.analysis.cells.size(), c.cells.size());
  }
}

TEST_F(Planning, ExpandSingleAnchorReturnsPositions) {
  // Cells 1 and 3 both read a from cell 0, and cell 2 reads b from cell 1. Downstream of 0
  // therefore reaches all four, while upstream of 2 leaves out 3.
  const std::vector<CellInput> cells = {
      seeded("0", {"a"}, {}), seeded("1", {"b"}, {"a"}), seeded("2", {}, {"b"}),
      seeded("3", {}, {"a"})};
  const NotebookAnalysis analysis = analyze_cells(cells).value();
  EXPECT_THAT(expand_single_anchor(cells, analysis, 0, PlanMode::kDownstream),
              ElementsAre(0u, 1u, 2u, 3u));
  EXPECT_THAT(expand_single_anchor(cells, analysis, 2, PlanMode::kUpstream),
              ElementsAre(0u, 1u, 2u));
  EXPECT_THAT(expand_single_anchor(cells, analysis, 3, PlanMode::kAnchorsOnly), ElementsAre(3u));
}

TEST_F(Planning, LongChainsDoNotExhaustTheStack) {
  std::vector<CellInput> cells;
  // Large enough that a walk recursing once per cell would risk overflowing the stack.
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    // Cell i defines its own name and needs the one before it, so cell 2 defines v2 and requires
    // v1. Anchoring on the last cell then forces the upstream walk through the full chain.
    cells.push_back(seeded(std::to_string(i), {"v" + std::to_string(i)},
                           i == 0 ? std::vector<std::string>{}
                                  : std::vector<std::string>{"v" + std::to_string(i - 1)}));
  }
  const ExecutionPlan plan =
      plan_notebook(PlanRequest{cells, {std::to_string(n - 1)}, PlanMode::kUpstream}).value();
  EXPECT_EQ(plan.order.size(), static_cast<std::size_t>(n));
}

TEST_F(Planning, EmptyRequest) {
  // A request with nothing filled in must succeed with an empty plan instead of returning an
  // error.
  const ExecutionPlan plan = plan_notebook(PlanRequest{}).value();
  EXPECT_THAT(plan.order, IsEmpty());
  EXPECT_THAT(plan.analysis.cells, IsEmpty());
  EXPECT_THAT(plan.analysis.edges, IsEmpty());
}

}  // namespace
}  // namespace zorbe::notebook
