// One retry loop for operations that end in std::expected, apart from the
// rules of each caller (after google-cloud-cpp, where how often to retry
// and how long to wait are separate policies and the loop only runs them).
//
//   auto result = co_await retry_loop(
//       [&](std::uint64_t attempt) { return send(attempt); },
//       [](std::uint64_t attempt, const std::expected<T, E>& outcome) {
//         return my_rule(attempt, outcome);    // a RetryDecision<E>
//       });
//
// Attempts are numbered from 1: the first run of the operation is attempt 1,
// and the classifier judges attempt n right after it, before attempt n + 1
// could start. The loop itself only counts, sleeps and hands back; every
// rule (which outcomes are final, how long to wait, how many attempts)
// belongs to the classifier, which should be a pure function of its
// arguments so that a table can pin it. A caller that logs or keeps tallies
// of its own wraps its pure classifier in a lambda that does so.
//
// capped_exponential is the one exponential backoff: base, 2 base, 4 base,
// ... up to cap, saturating instead of overflowing. jittered_retry_delay
// spreads the retries of many requests over a quarter above their base,
// the same for the same key and attempt, so that a table can pin it too.
//
// Thread safety: RetryDecision is a value; retry_loop runs inside the
// awaiting coroutine and shares nothing of its own.

#ifndef ZORBE_PLATFORM_RETRY_H_
#define ZORBE_PLATFORM_RETRY_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "zorbe/platform/duration.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {

// What follows an attempt: done (hand back its outcome, success or error,
// as it is), fail (end with this error instead) or retry after a delay (a
// zero delay retries at once, without touching the timer).
template <class E>
class RetryDecision {
 public:
  static RetryDecision done() { return RetryDecision(Done{}); }
  static RetryDecision fail(E error) { return RetryDecision(std::move(error)); }
  static RetryDecision retry_after(Duration delay) { return RetryDecision(delay); }

  bool is_done() const { return state_.index() == 0; }
  bool is_fail() const { return state_.index() == 1; }
  bool is_retry() const { return state_.index() == 2; }
  // Only for a fail decision.
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }
  // Only for a retry decision.
  Duration delay() const { return std::get<2>(state_); }

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;

 private:
  struct Done {
    friend bool operator==(Done, Done) = default;
  };
  template <class V>
  explicit RetryDecision(V v) : state_(std::in_place_type<V>, std::move(v)) {}

  std::variant<Done, E, Duration> state_;
};

// min(base * 2^doublings, cap), saturating; zero when base is zero.
Duration capped_exponential(Duration base, Duration cap, std::uint64_t doublings);

// In whole milliseconds of `base`: base + (FNV-1a-64(key ++ attempt as 8
// little-endian bytes) mod (base / 4 + 1)), saturating.
Duration jittered_retry_delay(Duration base, std::span<const std::uint8_t> key, std::uint64_t attempt);
Duration jittered_retry_delay(Duration base, std::string_view key, std::uint64_t attempt);

// Runs operation(attempt) for attempt = 1, 2, ... until classify(attempt,
// outcome) says done or fail, sleeping the delay of each retry decision in
// between. `operation` returns asio::awaitable<std::expected<T, E>>;
// `classify` returns RetryDecision<E> and sees the outcome by const
// reference. Abandoning the loop cancels the running attempt or the sleep.
template <class Operation, class Classifier>
auto retry_loop(Operation operation, Classifier classify)
    -> std::invoke_result_t<Operation&, std::uint64_t> {
  using Result = typename std::invoke_result_t<Operation&, std::uint64_t>::value_type;
  for (std::uint64_t attempt = 1;; ++attempt) {
    Result outcome = co_await operation(attempt);
    auto decision = classify(attempt, std::as_const(outcome));
    if (decision.is_done()) co_return outcome;
    if (decision.is_fail()) co_return std::unexpected(std::move(decision).error());
    if (!decision.delay().is_zero()) co_await sleep(decision.delay());
  }
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_RETRY_H_
