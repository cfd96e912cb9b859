// CancellationToken: a flag that, once set, stays set and wakes every task
// awaiting it. Tokens form a tree: cancelling a token cancels all of its
// children (and theirs), never its parent; a child made from a cancelled
// token starts cancelled.
//
//   CancellationToken stop;
//   auto worker = stop.child_token();
//   ... co_await worker.cancelled();      // in a task
//   stop.cancel();                         // from anywhere
//
// Copies share one state (like a shared pointer); the state lives as long
// as any copy. A parent does not keep its children alive.
//
// Thread-safety: every member may be called from any thread concurrently.

#ifndef ZORBE_PLATFORM_CANCELLATION_H_
#define ZORBE_PLATFORM_CANCELLATION_H_

#include <expected>
#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "zorbe/platform/error.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {

namespace detail {
class TokenState;
}

class CancellationToken {
 public:
  // A new token, not cancelled, without a parent.
  CancellationToken();

  CancellationToken child_token() const;
  // Idempotent.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  // Throws operation_aborted when the awaiting task is cancelled first.
  asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Runs `op` until it completes or `token` is cancelled, whichever comes
// first; in the latter case `op` is cancelled and kCancelled returned.
template <class T>
asio::awaitable<std::expected<T, PlatformError>> run_until_cancelled(const CancellationToken& token,
                                                                     asio::awaitable<T> op) {
  auto r = co_await select(token.cancelled(), std::move(op));
  if (r.index() == 0) co_return std::unexpected(PlatformError{ErrorKind::kCancelled, "cancelled", nullptr});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, PlatformError>();
  } else {
    co_return std::move(std::get<1>(r));
  }
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_CANCELLATION_H_
