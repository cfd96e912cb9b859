#include "zorbe/platform/throttle.h"

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/wall_clock.h"

namespace zorbe::platform {

asio::awaitable<void> Throttle::wait_turn() const {
  for (;;) {
    const std::uint64_t now = unix_now().as_millis();
    const std::uint64_t resume = resume_at_ms_.load(std::memory_order_acquire);
    if (resume <= now) co_return;
    // Duration saturates and the runtime clamps the timer, so even 2^64 - 1
    // waits (practically) forever instead of wrapping to no wait at all.
    co_await sleep(Duration::from_millis(resume - now));
  }
}

void Throttle::observe_rate_limit(Duration delay) {
  const std::uint64_t now = unix_now().as_millis();
  const std::uint64_t wait = delay.as_millis();
  const std::uint64_t target = now > Duration::kU64Max - wait ? Duration::kU64Max : now + wait;
  std::uint64_t current = resume_at_ms_.load(std::memory_order_acquire);
  while (current < target) {
    if (resume_at_ms_.compare_exchange_weak(current, target, std::memory_order_seq_cst)) return;
  }
}

}  // namespace zorbe::platform
