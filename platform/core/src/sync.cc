/*
 * Implements a fair counting semaphore, a mutex built on one permit of it, and a turn counter that
 * coroutines can wait on. A waiting coroutine parks a Waiter, which the shared state either wakes
 * at once or stores until a release, an advance, a close or a cancellation. Each state object
 * guards its fields with its own mutex, and shared ownership lets permits and running waits
 * outlive the handles.
 */
#include "zorbe/platform/sync.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/park.h"

namespace zorbe::platform {
namespace detail {

// Serves requests strictly in arrival order. Permits are subtracted here at the moment a waiter is
// woken, not when its coroutine resumes, so nobody can take them in between.
class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  explicit SemaphoreState(std::size_t permits) : permits_(std::min(permits, Semaphore::kMaxPermits)) {}

  // Takes permits without queueing; kNoPermits when someone is queued or
  // not enough are free.
  std::expected<void, PlatformError> try_take(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    // Refusing while others are queued keeps a small request from overtaking a larger one that is
    // still waiting for permits.
    if (!queue_.empty() || permits_ < n) {
      return std::unexpected(PlatformError{ErrorKind::kNoPermits, "no permits available", nullptr});
    }
    permits_ -= n;
    return {};
  }

  // Queues `w` for `n` permits, or serves it at once.
  void enqueue(std::shared_ptr<Waiter> w, std::size_t n) {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      w->wake(asio::error::shut_down);
      return;
    }
    if (queue_.empty() && permits_ >= n) {
      // wake() returns false when the waiter was already woken or has lost its handler; it then
      // takes no permits, which would otherwise never come back.
      if (w->wake({})) permits_ -= n;
      return;
    }
    queue_.push_back(Entry{std::move(w), n});
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.waiter == w; });
    // The earlier wake-up stands, and the acquire completes with its permits despite the
    // cancellation.
    if (it == queue_.end()) return;  // already served
    bool was_front = it == queue_.begin();
    queue_.erase(it);
    w->wake(asio::error::operation_aborted);
    // A large request at the head may have held back smaller ones.
    if (was_front) serve_locked();
  }

  void release(std::size_t n) {
    std::lock_guard lock(mu_);
    // Comparing against the remaining room avoids overflow in the sum; the subtraction cannot wrap
    // because permits_ never exceeds the maximum. With 2 places left, releasing 5 stops at the
    // maximum.
    permits_ = n > Semaphore::kMaxPermits - permits_ ? Semaphore::kMaxPermits : permits_ + n;
    serve_locked();
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

  void close() {
    std::deque<Entry> waiting;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Emptying the queue under the lock means that a later cancel finds nothing and a later
      // release serves nobody. Permits already handed out can still be returned.
      waiting.swap(queue_);
    }
    for (auto& e : waiting) e.waiter->wake(asio::error::shut_down);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  static PlatformError closed_error() { return PlatformError{ErrorKind::kClosed, "semaphore closed", nullptr}; }

 private:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    std::size_t n;
  };

  void serve_locked() {
    // Stops at the first request that does not fit. With 3 permits and requests for 2, 4 and 1,
    // the first is served and 1 permit is left; the last waits behind the 4 although it would fit.
    while (!queue_.empty() && queue_.front().n <= permits_) {
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      // A waiter dropped by its runtime's shutdown takes nothing.
      if (e.waiter->wake({})) permits_ -= e.n;
    }
  }

  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  // Whenever mu_ is free, a queued front entry asks for more than permits_; each change to either
  // must restore this by serving the queue.
  std::deque<Entry> queue_;
};

// Counts turns upward from 0 and wakes the waiters of a turn when the counter reaches it. Several
// waiters may share one turn.
class SequencerState {
 public:
  // Serves `w` at once when its turn has come, else parks it.
  void enqueue(std::shared_ptr<Waiter> w, std::uint64_t turn) {
    std::unique_lock lock(mu_);
    if (turn <= current_) {
      lock.unlock();
      w->wake({});
      return;
    }
    waiting_.emplace(turn, std::move(w));
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mu_);
      // The map is ordered by turn, so finding a particular waiter takes a scan.
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& entry) { return entry.second == w; });
      if (it == waiting_.end()) return;  // already served
      waiting_.erase(it);
    }
    w->wake(asio::error::operation_aborted);
  }

  void advance() {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mu_);
      ++current_;
      // An exact match is enough: the counter moves by one, and enqueue never stores a turn
      // already reached. Going from 2 to 3 wakes both waiters of turn 3 and leaves one at 5 for
      // two more advances.
      auto [first, last] = waiting_.equal_range(current_);
      for (auto it = first; it != last; ++it) due.push_back(std::move(it->second));
      waiting_.erase(first, last);
    }
    for (auto& w : due) w->wake({});
  }

  std::uint64_t current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t current_ = 0;
  // Keys are greater than current_ whenever mu_ is free.
  std::multimap<std::uint64_t, std::shared_ptr<Waiter>> waiting_;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Gives back the permits held so far, which overwriting the fields would lose.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Clearing the state and count afterwards makes a second call, or the destructor after an
  // explicit release, do nothing.
  if (state_ && count_ > 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

// Lets go of the state without returning the permits, so the semaphore stays smaller by that count
// until add_permits makes up for it.
void SemaphorePermit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

// Free coroutines own the shared state, so an awaitable stays valid after
// the Semaphore or AsyncMutex handle it came from is gone.
asio::awaitable<std::expected<SemaphorePermit, PlatformError>> Semaphore::acquire_from(
    std::shared_ptr<detail::SemaphoreState> state, std::size_t n) {
  // Such a request could never be met and, once at the head of the queue, would block all those
  // behind it.
  if (n > kMaxPermits) {
    co_return std::unexpected(PlatformError{ErrorKind::kTooManyPermits, "permit count exceeds the maximum", nullptr});
  }
  auto [ec] = co_await detail::async_park(
      asio::as_tuple(asio::use_awaitable),
      [state, n](std::shared_ptr<detail::Waiter> w) { state->enqueue(std::move(w), n); },
      [state](const std::shared_ptr<detail::Waiter>& w) { state->cancel(w); });
  // Closing is an expected outcome and is returned as a value; cancellation and other failures are
  // thrown below.
  if (ec == asio::error::shut_down) co_return std::unexpected(detail::SemaphoreState::closed_error());
  detail::throw_if_park_failed(ec);
  if (ec) throw std::system_error(ec, "semaphore acquire");
  // The permits were already subtracted when the waiter was woken; this object only takes on the
  // duty to return them.
  co_return SemaphorePermit(state, n);
}

asio::awaitable<std::expected<SemaphorePermit, PlatformError>> Semaphore::acquire(std::size_t n) const {
  return acquire_from(state_, n);
}

std::expected<SemaphorePermit, PlatformError> Semaphore::try_acquire(std::size_t n) const {
  if (n > kMaxPermits) {
    return std::unexpected(PlatformError{ErrorKind::kTooManyPermits, "permit count exceeds the maximum", nullptr});
  }
  auto taken = state_->try_take(n);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const { state_->release(n); }

std::size_t Semaphore::available_permits() const { return state_->available(); }

void Semaphore::close() const { state_->close(); }

bool Semaphore::is_closed() const { return state_->closed(); }

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock_with(Semaphore sem) {
  auto permit = co_await sem.acquire(1);
  // The mutex's semaphore is never closed and asks for one permit, so only
  // cancellation (thrown) can keep it from succeeding.
  co_return AsyncMutexGuard(std::move(*permit));
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() const { return lock_with(sem_); }

AsyncMutexGuard AsyncMutex::try_lock() const {
  auto permit = sem_.try_acquire(1);
  // An empty guard tells the caller that the lock was not obtained.
  if (!permit) return AsyncMutexGuard();
  return AsyncMutexGuard(std::move(*permit));
}

Sequencer::Sequencer() : state_(std::make_shared<detail::SequencerState>()) {}

asio::awaitable<void> Sequencer::wait_on(std::shared_ptr<detail::SequencerState> state, std::uint64_t turn) {
  // Skips parking for a turn already reached. The counter may still advance after this check, so
  // enqueue compares again under its lock, and no wake-up is missed.
  if (turn <= state->current()) co_return;
  auto [ec] = co_await detail::async_park(
      asio::as_tuple(asio::use_awaitable),
      [state, turn](std::shared_ptr<detail::Waiter> w) { state->enqueue(std::move(w), turn); },
      [state](const std::shared_ptr<detail::Waiter>& w) { state->cancel(w); });
  detail::throw_if_park_failed(ec);
  if (ec) throw std::system_error(ec, "sequencer wait");
}

asio::awaitable<void> Sequencer::wait_turn(std::uint64_t turn) const { return wait_on(state_, turn); }

void Sequencer::advance() const { state_->advance(); }

std::uint64_t Sequencer::current() const { return state_->current(); }

}  // namespace zorbe::platform
