// The size of a client's runtime: the CPUs the process may use, bounded so
// that a small container still overlaps I/O and a large host does not spend
// a thread per core on one client.
#include <gtest/gtest.h>

#include <cstddef>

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

}  // namespace
}  // namespace zorbe::volume::py
