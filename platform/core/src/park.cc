#include "zorbe/platform/detail/park.h"

#include <vector>

namespace zorbe::platform::detail {

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
  // A handler still held here is destroyed with the Waiter.
}

bool Waiter::wake(std::error_code ec) {
  std::shared_ptr<ParkRegistry> registry;
  {
    std::lock_guard lock(mu_);
    if (!handler_) return false;
    // Posted under the lock so that a concurrent shutdown of the handler's
    // context either sees the handler here or finds it already queued.
    asio::post(executor_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    handler_ = nullptr;
    executor_ = nullptr;
    registry = std::move(registry_);
  }
  if (registry) registry->remove(this);
  return true;
}

bool Waiter::pending() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(handler_);
}

bool ParkRegistry::add(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  waiters_.emplace(w.get(), w);
  return true;
}

void ParkRegistry::remove(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.erase(w);
}

void ParkRegistry::close() {
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    parked.swap(waiters_);
  }
  for (auto& [raw, weak] : parked) {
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
