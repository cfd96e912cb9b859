// Timing and concurrency helpers shared by the volume client's retry
// policies and bulk operations, and the target of its log lines; every
// layer uses them.
//
//   Throttle                   rate-limit gate of one upload operation
//   unix_now                   wall clock, in whole milliseconds
//   elapsed_since              wall-clock time since an earlier unix_now()
//   jittered_retry_delay       deterministic retry delay, base to base*1.25
//   VolumeRetryDecision        what a retry classifier of this client decides
//                              (platform/retry.h runs the loop)
//   signed_request_transport_error  user-facing text of a failed signed request
//   parallel_for               ordered map with a bounded sliding window
//
// Times are platform::Duration values; the wall clock and the delays
// count whole milliseconds, additions saturate, and a wait of any length
// (platform::sleep) is clamped by the runtime's timer instead of wrapping.
//
// Thread safety: Throttle is safe to share between any number of concurrent
// operations (atomics only). The free functions are reentrant.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CONCURRENCY_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CONCURRENCY_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "zorbe/platform/duration.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/stream.h"

#include "zorbe/volume/error.h"
#include "zorbe/volume/transport.h"

namespace zorbe::volume {

inline constexpr std::string_view kLogTarget = "zorbe_volume_client";

using platform::Duration;
using VolumeRetryDecision = platform::RetryDecision<VolumeClientError>;

// Time since the Unix epoch in whole milliseconds; zero for a clock set
// before it.
Duration unix_now();

// unix_now() - started; zero when the clock went back meanwhile.
Duration elapsed_since(Duration started);

// Holds back the requests of one operation after a rate-limited answer:
// none starts before `resume_at()`, which only ever moves later.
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
  Duration resume_at() const {
    return Duration::from_millis(resume_at_ms_.load(std::memory_order_acquire));
  }

 private:
  std::atomic<std::uint64_t> resume_at_ms_{0};
};

// In whole milliseconds of `base`: base + (FNV-1a-64(key ++ attempt as 8
// little-endian bytes) mod (base / 4 + 1)), saturating.
Duration jittered_retry_delay(Duration base, std::span<const std::uint8_t> key, std::uint64_t attempt);
Duration jittered_retry_delay(Duration base, std::string_view key, std::uint64_t attempt);

// A kTransport error of a signed object-store request rewritten as
// "{reason}. Client error: {label} failed while trying to {verb}. Original
// error: {text}"; other kinds unchanged.
VolumeClientError signed_request_transport_error(std::string_view label, TransportMethod method,
                                                 VolumeClientError error);

// The error an exception escaping an operation becomes.
VolumeClientError error_from_exception(std::exception_ptr e);

// Whether `e` is Asio's operation_aborted, the exception with which a
// cancelled operation unwinds (and which must keep unwinding).
bool is_cancellation(std::exception_ptr e);

// Runs `operation(item)` for every item with at most max(limit, 1) items
// outstanding (started and not yet handed on). Results are handed on in
// item order; a result that arrives early waits in place and still counts.
// The first error in item order ends the whole call: the outstanding items
// are cancelled and awaited, early results dropped, nothing more started.
// Abandoning the call (cancellation) does the same before it unwinds.
//
// The items run interleaved on the awaiting operation's executor, which
// must be a strand (every Runtime task runs on one) or a caller loop; see
// platform::for_each_ordered. An exception escaping an item becomes that
// item's error.
template <class Item, class Operation,
          class R = typename std::invoke_result_t<Operation&, Item>::value_type::value_type>
asio::awaitable<VolumeResult<std::vector<R>>> parallel_for(std::vector<Item> items,
                                                           std::uint64_t limit,
                                                           Operation operation) {
  std::vector<R> handed;
  std::optional<VolumeClientError> failure;
  try {
    handed.reserve(items.size());
    const std::size_t window = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
    // The operation is called inside the item's own coroutine, so that an
    // exception it throws is that item's failure like any other.
    auto run_item = [&operation](Item item) -> asio::awaitable<VolumeResult<R>> {
      co_return co_await operation(std::move(item));
    };
    co_await platform::for_each_ordered(std::move(items), window, run_item,
                                        [&](VolumeResult<R>&& result) {
                                          if (!result) {
                                            failure.emplace(std::move(result.error()));
                                            return false;
                                          }
                                          handed.push_back(std::move(*result));
                                          return true;
                                        });
  } catch (...) {
    failure.emplace(error_from_exception(std::current_exception()));
  }
  if (failure) {
    // Our own cancellation unwinds; an item's exception is its error.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "parallel_for cancelled");
    }
    co_return std::unexpected(std::move(*failure));
  }
  co_return handed;
}

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CONCURRENCY_H_
