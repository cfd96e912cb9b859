/*
 * Works out how many CPUs the process may use: the affinity mask's count, lowered to the tightest
 * cgroup CPU quota. The process's cgroup path is looked up in /proc/self/cgroup, and each
 * directory from the mount point down to it is asked for a limit. The v2 hierarchy comes first, v1
 * only if that gave no limit. A file that cannot be read or parsed counts as no limit, not as an
 * error.
 */
#include "zorbe/platform/parallelism.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zorbe::platform {
namespace {

constexpr std::string_view kSpace = " \t\n";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A whole decimal number greater than zero.
std::optional<std::uint64_t> positive(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects "100x". Unlimited quotas,
  // "max" in v2 and "-1" in v1, fail here too and so become no limit. Refusing zero keeps the
  // division in cpus_of_quota() valid.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<std::size_t> cpus_of_quota(std::string_view quota, std::string_view period) {
  auto q = positive(quota);
  auto p = positive(period);
  if (!q || !p) return std::nullopt;
  // Rounds up: 150000 of 100000 gives 1 + 1 = 2, and 50000 of 100000 gives 0 + 1 = 1, so a quota
  // never yields zero CPUs. Using the remainder avoids the overflow that adding the period first
  // could cause.
  return static_cast<std::size_t>(*q / *p + (*q % *p != 0 ? 1 : 0));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads to the end of the stream instead of asking for the size, which /proc files report as
  // zero.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void keep_lower(std::optional<std::size_t>& limit, std::optional<std::size_t> found) {
  if (found && (!limit || *found < *limit)) limit = found;
}

// The lowest limit set on the mount point `root` or any cgroup from there
// down to the process's own: a parent's quota binds its children too.
// Inside a container the path may name cgroups beyond the mount; those
// that are missing simply set no limit.
template <class Limit>
std::optional<std::size_t> lowest_limit(const std::filesystem::path& root, std::string_view cgroup, Limit limit_of) {
  std::optional<std::size_t> lowest = limit_of(root);
  std::filesystem::path dir = root;
  // For "/a/b" this visits root/a, then root/a/b. The leading slash has to go, because appending
  // an absolute path would replace `dir` instead of extending it.
  for (const auto& part : std::filesystem::path(cgroup).relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") break;  // a cgroup above the mount: not ours to see
    dir /= part;
    keep_lower(lowest, limit_of(dir));
  }
  return lowest;
}

std::optional<std::size_t> cgroup_cpu_limit() {
  auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<std::size_t> limit;
  // The empty controller name selects the v2 entry.
  if (auto path = cgroup_path(*self, "")) {
    limit = lowest_limit("/sys/fs/cgroup", *path, [](const std::filesystem::path& dir) {
      auto max = read_file(dir / "cpu.max");
      return max ? cgroup_v2_cpu_limit(*max) : std::nullopt;
    });
  }
  // A hybrid layout keeps the cpu controller on a v1 hierarchy.
  if (auto path = cgroup_path(*self, "cpu"); !limit && path) {
    // The first root that exists decides, even when it yields no limit.
    for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      if (!std::filesystem::exists(root)) continue;
      return lowest_limit(root, *path, [](const std::filesystem::path& dir) -> std::optional<std::size_t> {
        auto quota = read_file(dir / "cpu.cfs_quota_us");
        auto period = read_file(dir / "cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return cgroup_v1_cpu_limit(*quota, *period);
      });
    }
  }
  return limit;
}

}  // namespace

std::size_t available_parallelism() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so a mask narrowed by taskset or a cpuset is respected.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    n = std::thread::hardware_concurrency();  // more CPUs than the set holds
  }
  // Zero tells the caller that the count is unknown; hardware_concurrency() may return it.
  if (n == 0) return 0;
  // With 8 CPUs in the mask and a quota of 2.5, rounded up to 3, the result is 3.
  if (auto quota = cgroup_cpu_limit()) n = std::min(n, *quota);
  return n;
}

std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
  // The file holds quota and period on one line, as in "150000 100000"; its newline must go, or
  // positive() would reject the period.
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return cpus_of_quota(cpu_max.substr(0, space), trim(cpu_max.substr(space + 1)));
}

std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota, std::string_view period) {
  return cpus_of_quota(trim(quota), trim(period));
}

// Expects lines of the form id:controllers:path. The result is a view into `proc_self_cgroup`,
// whose text must outlive it.
std::optional<std::string_view> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller) {
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup = end == std::string_view::npos ? std::string_view() : proc_self_cgroup.substr(end + 1);
    const auto first = line.find(':');
    // Only the first two colons separate fields, so a path may contain more.
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      // The v2 entry has id 0 and no controllers, as in "0::/a".
      if (id == "0" && controllers.empty()) return path;
      continue;
    }
    while (!controllers.empty()) {
      const auto comma = controllers.find(',');
      // Compares whole names, so "cpu" matches in "cpu,cpuacct" but not in "cpuset".
      if (controllers.substr(0, comma) == controller) return path;
      controllers = comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace zorbe::platform
