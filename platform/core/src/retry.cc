#include "zorbe/platform/retry.h"

#include <algorithm>

namespace zorbe::platform {

Duration capped_exponential(Duration base, Duration cap, std::uint64_t doublings) {
  // Doubling stops at the cap (or at Duration::max()), so even 2^64 - 1
  // doublings take a handful of steps.
  Duration delay = base;
  for (std::uint64_t i = 0; i < doublings && delay < cap && !delay.is_zero(); ++i) {
    delay = delay.saturating_mul(2);
  }
  return std::min(delay, cap);
}

}  // namespace zorbe::platform
