/*
 * Computes how long to wait between polls and translates status numbers from the wire. delay_for()
 * works in floating-point seconds, caps the result at the configured maximum and converts it back
 * to a Duration. An unrecognised status number is kept beside its kind instead of being rejected.
 */
#include "zorbe/remote_call/polling.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace zorbe::remote_call {
namespace {

double seconds_of(Duration d) {
  return static_cast<double>(d.subsec_nanos()) / 1e9 + static_cast<double>(d.secs());
}

// Square-and-multiply over the bits of k, starting from 1.0.
double integer_power(double base, uint32_t k) {
  double result = 1.0;
  while (k != 0) {
    if (k & 1u) result *= base;
    k >>= 1;
    if (k != 0) base *= base;
  }
  return result;
}

// Nearest whole nanosecond, ties to even; saturates at Duration::max().
Duration from_seconds(double s) {
  // Written as a negated comparison so that NaN also gives zero.
  if (!(s > 0)) return Duration::zero();
  double nanos = std::nearbyint(s * 1e9);  // default rounding: to nearest, ties to even
  // Just under 2^128, about 3.403e38; converting a larger double to the 128-bit integer would be
  // undefined.
  if (nanos >= 3.4e38) return Duration::max();
  auto total = static_cast<unsigned __int128>(nanos);
  unsigned __int128 secs = total / 1'000'000'000u;
  if (secs > Duration::kU64Max) return Duration::max();
  return Duration(static_cast<uint64_t>(secs), static_cast<uint32_t>(total % 1'000'000'000u));
}

}  // namespace

Duration PollBackoff::delay_for(uint64_t n) const {
  // Capping before the cast matters: a count of 2^32 would otherwise be cut to 0 and give the
  // shortest delay.
  uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, 64));
  double b = seconds_of(initial);
  double e = integer_power(multiplier, k) * b;
  double c = seconds_of(max);
  // With 200 ms, multiplier 2 and n = 3 this is 1.6 s, cut to a maximum of 1 s. An overflowed
  // power also yields the maximum.
  double s = std::isfinite(e) ? std::min(e, c) : c;
  return from_seconds(s);
}

RemoteCallStatus RemoteCallStatus::from_wire(int32_t value) {
  RemoteCallStatus status;
  status.value_ = value;
  switch (value) {
    case 0: status.kind_ = Kind::kUnspecified; break;
    case 1: status.kind_ = Kind::kPending; break;
    case 2: status.kind_ = Kind::kRunning; break;
    case 3: status.kind_ = Kind::kCompleted; break;
    case 4: status.kind_ = Kind::kFailed; break;
    case 5: status.kind_ = Kind::kExpired; break;
    default: status.kind_ = Kind::kUnknown; break;
  }
  return status;
}

std::string_view RemoteCallStatus::name() const {
  switch (kind_) {
    case Kind::kUnspecified: return "unspecified";
    case Kind::kPending: return "pending";
    case Kind::kRunning: return "running";
    case Kind::kCompleted: return "completed";
    case Kind::kFailed: return "failed";
    case Kind::kExpired: return "expired";
    case Kind::kUnknown: return "unknown";
  }
  return "unknown";
}

// NaN, infinity and values below 1 become 1, which keeps the delay constant instead of shrinking.
double clamp_poll_backoff_multiplier(double requested) {
  return std::isfinite(requested) && requested >= 1.0 ? requested : 1.0;
}

}  // namespace zorbe::remote_call
