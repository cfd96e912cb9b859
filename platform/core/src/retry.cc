/*
 * Computes retry delays without keeping state: doubling up to a cap, and a spread hashed from key
 * and attempt, so equal inputs give equal delays.
 */
#include "zorbe/platform/retry.h"

#include <algorithm>

namespace zorbe::platform {

Duration capped_exponential(Duration base, Duration cap, std::uint64_t doublings) {
  // Doubling stops at the cap (or at Duration::max()), so even 2^64 - 1
  // doublings take a handful of steps.
  Duration delay = base;
  // A zero base would never reach the cap by doubling, so it ends the loop at once.
  for (std::uint64_t i = 0; i < doublings && delay < cap && !delay.is_zero(); ++i) {
    delay = delay.saturating_mul(2);
  }
  return std::min(delay, cap);
}

Duration jittered_retry_delay(Duration base, std::span<const std::uint8_t> key, std::uint64_t attempt) {
  const std::uint64_t base_ms = base.as_millis();
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ull;
  };
  for (std::uint8_t byte : key) mix(byte);
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(attempt >> (8 * i)));
  // At most a quarter of the base: 1000 ms yields 1000 to 1250 ms. The added 1 keeps the divisor
  // above zero for small bases.
  const std::uint64_t jitter = h % (base_ms / 4 + 1);
  return Duration::from_millis(base_ms > Duration::kU64Max - jitter ? Duration::kU64Max : base_ms + jitter);
}

Duration jittered_retry_delay(Duration base, std::string_view key, std::uint64_t attempt) {
  return jittered_retry_delay(
      base, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), attempt);
}

}  // namespace zorbe::platform
