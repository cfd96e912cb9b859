// How many threads this process can run at once, for sizing thread pools.
//
//   std::size_t n = available_parallelism();  // 0 when it cannot be read
//
// The count is that of the CPUs the process may run on (its affinity mask,
// as set by taskset or sched_setaffinity), further limited by a CPU quota
// of its control group (a container's CPU limit), rounded up. The
// machine's processor count would overstate both: a client confined to one
// CPU would still start a thread per processor of the host.
//
// The quota parsers take the contents of the kernel's files, so that the
// rules can be checked without a cgroup of the right shape.
//
// Thread-safety: all functions are reentrant; available_parallelism reads
// the process's state afresh on every call.
#ifndef ZORBE_PLATFORM_PARALLELISM_H_
#define ZORBE_PLATFORM_PARALLELISM_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace zorbe::platform {

std::size_t available_parallelism();

// The CPUs granted by a cgroup v2 "cpu.max" ("QUOTA PERIOD" in
// microseconds): ceil(QUOTA / PERIOD). nullopt for "max" (no quota) and
// for anything that is not two positive numbers.
std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us; a quota
// of -1 means none.
std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota, std::string_view period);

// The cgroup path of `controller` in the text of /proc/self/cgroup
// ("ID:CONTROLLERS:PATH" lines); an empty `controller` asks for the
// unified (v2) hierarchy, the "0::PATH" line.
std::optional<std::string_view> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_PARALLELISM_H_
