#include "zorbe/platform/cancellation.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/park.h"

namespace zorbe::platform {
namespace detail {

// A child holds its parent; a parent knows nothing of its children. A token
// is cancelled when it or any ancestor is; a waiter parks on the whole chain
// so that any of them can wake it. This keeps grandchildren connected when
// the tokens between them and the root are gone.
class TokenState {
 public:
  explicit TokenState(std::shared_ptr<TokenState> parent) : parent_(std::move(parent)) {}

  bool is_cancelled() const {
    for (const TokenState* s = this; s != nullptr; s = s->parent_.get()) {
      if (s->cancelled_.load(std::memory_order_acquire)) return true;
    }
    return false;
  }

  void cancel() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cancelled_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake({});
  }

  // Parks `w` on this token and every ancestor; wakes it at once when one
  // of them is cancelled already.
  void enqueue(const std::shared_ptr<Waiter>& w) {
    for (TokenState* s = this; s != nullptr; s = s->parent_.get()) {
      std::unique_lock lock(s->mu_);
      if (s->cancelled_.load(std::memory_order_relaxed)) {
        lock.unlock();
        w->wake({});
        return;
      }
      s->waiters_.push_back(w);
    }
  }

  void remove_everywhere(const std::shared_ptr<Waiter>& w) {
    for (TokenState* s = this; s != nullptr; s = s->parent_.get()) {
      std::lock_guard lock(s->mu_);
      std::erase(s->waiters_, w);
    }
  }

 private:
  const std::shared_ptr<TokenState> parent_;
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>(nullptr)) {}

CancellationToken CancellationToken::child_token() const {
  return CancellationToken(std::make_shared<detail::TokenState>(state_));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->is_cancelled(); }

namespace {

// A free coroutine that owns the state: the awaitable may be started after
// the token it came from is gone (e.g. `spawn(token.child_token().cancelled())`).
asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenState> state) {
  if (state->is_cancelled()) co_return;
  auto parked = std::make_shared<std::shared_ptr<detail::Waiter>>();
  // Whatever ends the wait, the waiter leaves every list it joined.
  struct Cleanup {
    std::shared_ptr<detail::TokenState> state;
    std::shared_ptr<std::shared_ptr<detail::Waiter>> parked;
    ~Cleanup() {
      if (*parked) state->remove_everywhere(*parked);
    }
  } cleanup{state, parked};
  auto [ec] = co_await detail::async_park(
      asio::as_tuple(asio::use_awaitable),
      [state, parked](std::shared_ptr<detail::Waiter> w) {
        *parked = w;
        state->enqueue(w);
      },
      [](const std::shared_ptr<detail::Waiter>& w) { w->wake(asio::error::operation_aborted); });
  detail::throw_if_park_failed(ec);
  if (ec) throw std::system_error(ec);
}

}  // namespace

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace zorbe::platform
