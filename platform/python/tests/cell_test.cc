// The once-filled object cell.
#include "zorbe/python/cell.h"

#include <gtest/gtest.h>

#include "zorbe/testing/embedded_python.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;

// The first object stays for good; a later offer returns the stored one, so callers must go on
// with the returned pointer, not their own.
TEST_F(EmbeddedPythonTest, CellKeepsTheFirstObjectAndReleasesTheLoser) {
  ObjectCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  Ref winner = Ref::steal(PyList_New(0));
  Ref loser = Ref::steal(PyList_New(0));
  // Taken before the offers, so that an equal count afterwards proves the cell dropped its
  // reference to the loser.
  Py_ssize_t loser_count = Py_REFCNT(loser.get());
  EXPECT_EQ(cell.set_if_empty(winner), winner.get());
  EXPECT_EQ(cell.set_if_empty(loser), winner.get());
  EXPECT_EQ(Py_REFCNT(loser.get()), loser_count);
  EXPECT_EQ(cell.get(), winner.get());
}

TEST_F(EmbeddedPythonTest, CellCreatesOnceAndRetriesAfterAFailure) {
  ObjectCell cell;
  int calls = 0;
  auto failing = [&]() -> Result<Ref> {
    ++calls;
    return std::unexpected(Error::runtime_error("cannot create"));
  };
  auto making = [&]() -> Result<Ref> {
    ++calls;
    return check(PyDict_New());
  };
  auto failed = cell.get_or_init(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(testing::describe(failed.error()), "RuntimeError: cannot create");
  // A failed creation leaves the cell empty, which lets the next call try again.
  EXPECT_EQ(cell.get(), nullptr);
  auto first = cell.get_or_init(making);
  auto second = cell.get_or_init(making);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // One failed and one successful creation; the second `making` call never ran.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zorbe::python
