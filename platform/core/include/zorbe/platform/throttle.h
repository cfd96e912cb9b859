// Throttle: the rate-limit gate of one operation. After an answer that
// said "too many requests", none of the operation's requests starts before
// the resume time, which only ever moves later.
//
// The resume time is wall-clock time (wall_clock.h) in whole milliseconds;
// moves saturate, and a wait of any length (platform::sleep) is clamped by
// the runtime's timer instead of wrapping.
//
// Thread safety: safe to share between any number of concurrent requests
// on any threads (atomics only).

#ifndef ZORBE_PLATFORM_THROTTLE_H_
#define ZORBE_PLATFORM_THROTTLE_H_

#include <atomic>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "zorbe/platform/duration.h"

namespace zorbe::platform {

class Throttle {
 public:
  Throttle() = default;

  // Completes once the wall clock has reached the resume time, sleeping
  // again when another request moved it later meanwhile. Never fails.
  asio::awaitable<void> wait_turn() const;

  // Moves the resume time to now + delay (whole milliseconds, saturating)
  // unless it is already later.
  void observe_rate_limit(Duration delay);

  // As time since the Unix epoch; zero while the throttle is open.
  Duration resume_at() const { return Duration::from_millis(resume_at_ms_.load(std::memory_order_acquire)); }

 private:
  std::atomic<std::uint64_t> resume_at_ms_{0};
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_THROTTLE_H_
