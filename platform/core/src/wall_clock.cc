/*
 * Reads the system clock as whole milliseconds since the Unix epoch.
 */
#include "zorbe/platform/wall_clock.h"

#include <chrono>
#include <cstdint>

namespace zorbe::platform {

Duration unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned casts below.
  if (since_epoch.count() < 0) return Duration::zero();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return Duration::from_millis(static_cast<std::uint64_t>(seconds.count()) * 1000 +
                               static_cast<std::uint64_t>(nanos.count()) / 1'000'000);
}

// The system clock can be set back, leaving started in the future; hence the saturating
// subtraction.
Duration elapsed_since(Duration started) { return unix_now().saturating_sub(started); }

}  // namespace zorbe::platform
