// Polling vocabulary of the remote-call client: the delay policy between
// empty polls (PollBackoff), a call's status as the client sees it
// (RemoteCallStatus) and the outcome of one poll (PollResult).
//
// PollBackoff is an immutable value; delay_for is a pure function that may be
// called from any number of threads at once.
#ifndef ZORBE_REMOTE_CALL_POLLING_H_
#define ZORBE_REMOTE_CALL_POLLING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorbe/platform/duration.h"

namespace zorbe::remote_call {

using platform::Duration;

// The wait after the n-th consecutive empty poll (n = 0 for the first):
// initial × multiplier^min(n, 64), capped at max, computed in double
// precision with an integer power by squaring and rounded to the nearest
// nanosecond (ties to even). A product that is not finite gives max.
// Expected: multiplier finite and >= 1 (the caller sanitises it); a negative
// result is treated as zero.
struct PollBackoff {
  double multiplier = 1.0;
  Duration initial;
  Duration max;

  Duration delay_for(uint64_t n) const;
};

// The multiplier a client is given for a requested one: `requested` when it
// is finite and at least 1.0, else 1.0 (a shrinking or undefined delay
// would poll back to back).
double clamp_poll_backoff_multiplier(double requested);

// A remote call's state. Wire numbers 0 to 5 are the named states; any other
// number is kept as an unknown state.
class RemoteCallStatus {
 public:
  enum class Kind { kUnspecified, kPending, kRunning, kCompleted, kFailed, kExpired, kUnknown };

  static RemoteCallStatus from_wire(int32_t value);
  static RemoteCallStatus failed() { return from_wire(4); }

  Kind kind() const { return kind_; }
  // The wire number (for kUnknown, the number received).
  int32_t value() const { return value_; }
  // "unspecified", "pending", "running", "completed", "failed", "expired", "unknown".
  std::string_view name() const;

  bool operator==(const RemoteCallStatus&) const = default;

 private:
  Kind kind_ = Kind::kUnspecified;
  int32_t value_ = 0;
};

// The outcome of one poll. `poll_count` is what the caller passes into the
// next poll: the number of consecutive pending or running answers that
// brought no chunk.
struct PollResult {
  std::vector<std::string> chunks;  // result chunks in wire order
  std::string cursor;               // empty when the service sent none
  std::optional<std::string> error_message;
  RemoteCallStatus status;
  uint64_t poll_count = 0;
};

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_POLLING_H_
