/*
 * Checks how a CPU count is worked out, first from the text of cgroup files and then from the
 * affinity mask of a live thread. The cgroup tests pass literal file contents as strings, so their
 * results don't depend on the machine they run on. The last test asks the kernel for the real mask
 * and holds available_parallelism() against it.
 */
#include "zorbe/platform/parallelism.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

namespace zorbe::platform {
namespace {

struct QuotaCase {
  std::string_view cpu_max;
  std::optional<std::size_t> cpus;
};

TEST(ParallelismTest, CgroupV2QuotaRoundsUp) {
  const QuotaCase cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},          // one and a half CPUs still need two threads
      {"50000 100000", 1},             // below one CPU: one
      {"100000 100000", 1},
      {"  400000   100000  ", 4},      // blanks around and between
      {"800000 100000\n", 8},
      {"0 100000", std::nullopt},      // not a quota the kernel would report
      {"100000 0", std::nullopt},      // no division by zero
      {"100000", std::nullopt},        // period missing
      {"", std::nullopt},
      {"-1 100000", std::nullopt},
      {"12x 100000", std::nullopt},
      {"max", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_v2_cpu_limit(c.cpu_max), c.cpus) << '"' << c.cpu_max << '"';
}

TEST(ParallelismTest, CgroupV1QuotaRoundsUpAndMinusOneIsNone) {
  EXPECT_EQ(cgroup_v1_cpu_limit("-1\n", "100000\n"), std::nullopt);
  // 250000 / 100000 is 2.5 CPUs, rounded up to 3.
  EXPECT_EQ(cgroup_v1_cpu_limit("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cgroup_v1_cpu_limit("100000", "100000"), 1u);
  EXPECT_EQ(cgroup_v1_cpu_limit("100000", ""), std::nullopt);
}

TEST(ParallelismTest, CgroupPathOfTheUnifiedAndOfAV1Hierarchy) {
  constexpr std::string_view kUnified = "0::/user.slice/session-3.scope\n";
  constexpr std::string_view kHybrid =
      "12:pids:/user.slice\n"
      "4:cpu,cpuacct:/docker/abc\n"
      "1:name=systemd:/init.scope\n"
      "0::/init.scope\n";
  // Here cpu stands second in its controller list, while kHybrid has it first, so a match must not
  // depend on the position.
  constexpr std::string_view kV1 = "5:cpuacct,cpu:/kubepods/pod1\n3:memory:/kubepods\n";
  EXPECT_EQ(cgroup_path(kUnified, ""), "/user.slice/session-3.scope");
  EXPECT_EQ(cgroup_path(kUnified, "cpu"), std::nullopt);
  EXPECT_EQ(cgroup_path(kHybrid, ""), "/init.scope");
  EXPECT_EQ(cgroup_path(kHybrid, "cpu"), "/docker/abc");
  EXPECT_EQ(cgroup_path(kV1, "cpu"), "/kubepods/pod1");
  EXPECT_EQ(cgroup_path(kV1, ""), std::nullopt);
  EXPECT_EQ(cgroup_path(kV1, "cpuset"), std::nullopt);  // whole names only
  EXPECT_EQ(cgroup_path("garbage\n", ""), std::nullopt);
}

TEST(ParallelismTest, CountsTheCpusTheThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  const std::size_t n = available_parallelism();
  EXPECT_GE(n, 1u);
  // Only an upper bound: the mask limits the count but need not equal it.
  EXPECT_LE(n, static_cast<std::size_t>(CPU_COUNT(&all)));

  // A thread confined to one CPU sees one, whatever the machine has.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  // Stays 0 if sched_setaffinity fails, so the final check fails too.
  std::size_t confined = 0;
  // Pid 0 means the calling thread, so a thread of its own keeps the narrowed mask away from later
  // tests. The join comes before confined is read.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) == 0) confined = available_parallelism();
  }).join();
  EXPECT_EQ(confined, 1u);
}

}  // namespace
}  // namespace zorbe::platform
