// The size of a client's runtime: the CPUs the process may use, bounded so
// that a small container still overlaps I/O and a large host does not spend
// a thread per core on one client. And what an operation that did not run
// to its end raises.
#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "volume/client.h"

namespace zorbe::volume::py {
namespace {

TEST(RuntimeWorkerThreadsTest, ClampsTheAvailableCpusToTwoThroughEight) {
  struct Case {
    std::size_t cpus;
    std::size_t workers;
  };
  const Case cases[] = {
      {0, 2},  // unknown
      {1, 2}, {2, 2}, {3, 3}, {7, 7}, {8, 8}, {9, 8}, {64, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_worker_threads(c.cpus), c.workers) << c.cpus << " CPUs";
}

// Out of memory stays std::bad_alloc, which the entry guard raises as
// MemoryError; every other end of the runtime is an internal failure.
TEST(RaiseRuntimeFailureTest, OutOfMemoryStaysItselfTheRestIsInternal) {
  using platform::ErrorKind;
  using platform::PlatformError;
  struct Case {
    PlatformError error;
    std::string raised;
  };
  const Case cases[] = {
      {PlatformError::from_exception(std::make_exception_ptr(std::bad_alloc()), false), "std::bad_alloc"},
      {PlatformError::from_exception(std::make_exception_ptr(std::runtime_error("broken")), false),
       "internal: task failed: broken"},
      {PlatformError{ErrorKind::kShutdown, "task dropped by runtime shutdown", nullptr},
       "internal: runtime shut down: task dropped by runtime shutdown"},
  };
  for (const auto& c : cases) {
    std::string raised;
    try {
      raise_runtime_failure(c.error);
    } catch (const std::bad_alloc& e) {
      raised = e.what();
    } catch (const python::InternalFailure& e) {
      raised = std::string("internal: ") + e.what();
    }
    EXPECT_EQ(raised, c.raised);
  }
}

}  // namespace
}  // namespace zorbe::volume::py
