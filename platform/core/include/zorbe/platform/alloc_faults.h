// Allocation failures on demand, for tests.
//
// A few places on the module's own threads take memory where a failure must
// fail one call and leave the process running: handing a completion to the
// thread that runs it, a caller loop's queue, parking a wait, starting an
// HTTP exchange, an HTTP driver's table of transfers and the failure texts
// it writes. A test arms one of them to
// throw std::bad_alloc on its next passes, as the allocator would, and checks
// what the affected calls see.
//
//   inject_alloc_failures(AllocFault::kDriverTable, 1);  // the next pass fails
//   inject_alloc_failures(AllocFault::kPark, 1, 5);      // the sixth pass fails
//   inject_alloc_failures(AllocFault::kHandOver, kEveryPass);
//   ...
//   inject_alloc_failures(AllocFault::kHandOver, 0);     // disarmed
//
// Unarmed, a point costs one relaxed load.
//
// Thread-safety: arm and pass from any thread; the count is shared by every
// thread that passes the point.
#ifndef ZORBE_PLATFORM_ALLOC_FAULTS_H_
#define ZORBE_PLATFORM_ALLOC_FAULTS_H_

#include <atomic>
#include <climits>
#include <cstddef>
#include <new>

namespace zorbe::platform {

enum class AllocFault : std::size_t {
  kHandOver,     // a completion handed to the executor that runs it
  kLoopQueue,    // a caller loop's queue taking work
  kDriverTable,  // an HTTP driver taking a transfer into its table
  kDriverText,   // an HTTP driver writing a transfer's failure text
  kPark,         // a wait wrapping its handler in a registered waiter
  kParkEnqueue,  // a parked wait joining its primitive
  kExchangeStart,  // an HTTP exchange taking its handler
  kCount,
};

// A count that does not run out in a test.
inline constexpr int kEveryPass = INT_MAX;

namespace detail {
inline std::atomic<int> alloc_faults[static_cast<std::size_t>(AllocFault::kCount)];
inline std::atomic<int> alloc_fault_skips[static_cast<std::size_t>(AllocFault::kCount)];
}  // namespace detail

// After `after` passes that go through, the next `count` passes through
// `point` throw std::bad_alloc; a count of 0 disarms it.
inline void inject_alloc_failures(AllocFault point, int count, int after = 0) noexcept {
  detail::alloc_fault_skips[static_cast<std::size_t>(point)].store(after, std::memory_order_relaxed);
  detail::alloc_faults[static_cast<std::size_t>(point)].store(count, std::memory_order_relaxed);
}

// Throws std::bad_alloc when `point` is armed.
inline void alloc_fault_point(AllocFault point) {
  const auto i = static_cast<std::size_t>(point);
  auto& armed = detail::alloc_faults[i];
  if (armed.load(std::memory_order_relaxed) <= 0) return;
  auto& skips = detail::alloc_fault_skips[i];
  if (skips.load(std::memory_order_relaxed) > 0 && skips.fetch_sub(1, std::memory_order_relaxed) > 0) return;
  if (armed.fetch_sub(1, std::memory_order_relaxed) > 0) throw std::bad_alloc();
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_ALLOC_FAULTS_H_
