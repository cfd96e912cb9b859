#include "zorbe/platform/detail/park.h"

#include <vector>

#include "zorbe/platform/caller_loop.h"

namespace zorbe::platform::detail {

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
  // A handler still held here is destroyed with the Waiter.
}

bool Waiter::wake(std::error_code ec) noexcept {
  asio::any_io_executor executor;
  {
    std::lock_guard lock(mu_);
    if (!handler_ || woken_) return false;
    woken_ = true;
    ec_ = ec;
    // A copy of an executor takes no memory of its own; the handler stays
    // here until the executor runs or drops the hand-over, so a shut-down
    // of its context meanwhile still finds it (ParkRegistry::close).
    executor = executor_;
    handed_over_ = shared_from_this();
  }
  hand_over(executor, *this);
  return true;
}

WakeHandler Waiter::take(std::error_code& ec, std::shared_ptr<Waiter>& self) noexcept {
  WakeHandler handler;
  std::shared_ptr<ParkRegistry> registry;
  {
    std::lock_guard lock(mu_);
    handler = std::move(handler_);
    handler_ = nullptr;
    ec = ec_;
    self = std::move(handed_over_);
    executor_ = nullptr;
    registry = std::move(registry_);
  }
  if (registry) registry->remove(this);
  return handler;
}

void Waiter::run() {
  // Released last: the hand-over may hold the waiter's last reference.
  std::shared_ptr<Waiter> self;
  std::error_code ec;
  WakeHandler handler = take(ec, self);
  if (handler) std::move(handler)(ec);
}

void Waiter::drop() noexcept {
  std::shared_ptr<Waiter> self;
  std::error_code ec;
  // Destroyed first, outside every lock, while the waiter still lives.
  WakeHandler dropped = take(ec, self);
}

bool Waiter::pending() const {
  std::lock_guard lock(mu_);
  return handler_ && !woken_;
}

bool ParkRegistry::add(std::list<std::weak_ptr<Waiter>>& node) noexcept {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  waiters_.splice(waiters_.end(), node);
  return true;
}

void ParkRegistry::remove(Waiter* w) {
  std::lock_guard lock(mu_);
  // Once closed, the nodes are close()'s, which skips a waiter that is gone.
  if (!closed_) waiters_.erase(w->registry_node_);
}

void ParkRegistry::close() {
  std::list<std::weak_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    parked.swap(waiters_);
  }
  for (auto& weak : parked) {
    std::shared_ptr<Waiter> w = weak.lock();
    if (!w) continue;
    WakeHandler dropped;
    {
      std::lock_guard lock(w->mu_);
      dropped = std::move(w->handler_);
      w->handler_ = nullptr;
      w->executor_ = nullptr;
      w->registry_.reset();
    }
    // `dropped` is destroyed here, outside every lock: destroying a
    // coroutine's handler may run arbitrary destructors.
  }
}

}  // namespace zorbe::platform::detail
