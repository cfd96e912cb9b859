// The lock-release scope.
#include "zorbe/python/gil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;

// Runs work with the interpreter lock released and checks that the lock is held again afterwards,
// whether the work returns a value or throws. PyGILState_Check gives 1 while the calling thread
// holds the lock and 0 while it does not.
TEST_F(EmbeddedPythonTest, AllowThreadsReleasesAndRetakesTheLock) {
  ASSERT_EQ(PyGILState_Check(), 1);
  std::atomic<bool> other_ran = false;
  int result = allow_threads([&] {
    EXPECT_EQ(PyGILState_Check(), 0);
    // Another thread can run Python code meanwhile.
    std::thread other([&] {
      GilAcquire lock;
      Ref value = Ref::steal(PyLong_FromLong(5));
      other_ran = value && PyGILState_Check() == 1;
    });
    // The join has to happen inside the released scope: with the lock still held here, the other
    // thread would wait for it forever.
    other.join();
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(PyGILState_Check(), 1);
}

TEST_F(EmbeddedPythonTest, AllowThreadsRetakesTheLockWhenWorkThrows) {
  EXPECT_THROW(allow_threads([]() -> int { throw std::runtime_error("fails"); }), std::runtime_error);
  EXPECT_EQ(PyGILState_Check(), 1);
}

}  // namespace
}  // namespace zorbe::python
