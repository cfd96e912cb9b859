// Asynchronous synchronisation for tasks of a Runtime: a fair counting
// semaphore, a mutex built on it, and a sequencer of numbered turns.
//
// Semaphore: permits are handed out strictly first come, first served; a
// request for many permits at the head of the queue holds back smaller
// requests behind it, so no request starves. A request for more than
// kMaxPermits fails at once with kTooManyPermits rather than waiting forever.
// A permit goes back when its SemaphorePermit is destroyed. close() fails
// every waiting and later acquire with kClosed.
//
// AsyncMutex: one holder at a time, FIFO; the AsyncMutexGuard unlocks on
// destruction. The mutex guards no data of its own: it serialises sections
// of asynchronous code (e.g. one token refresh at a time) that may suspend
// while holding it, which a std::mutex must not do.
//
// Sequencer: turns 0, 1, 2, ... taken strictly in order, whatever order
// their holders arrive in: wait_turn(n) completes once turns 0 to n - 1
// have been ended with advance(). Work that finishes out of order (a
// window of a file, a sealed pack) waits for its turn to do what must
// happen in order (feed a running hash, start its upload) and passes the
// turn on. Nothing enforces that only the holder of the current turn
// advances.
//
// Cancellation: when the task waiting in acquire(), lock() or wait_turn()
// is cancelled (aborted, or the losing branch of select/timeout), it leaves
// the queue and unwinds with asio::error::operation_aborted; no permit is
// lost and no turn is passed.
//
// Thread-safety: all members may be called concurrently from any thread.
// Semaphore, AsyncMutex and Sequencer are copyable handles to shared state
// (copies are the same object); permits, guards and pending awaitables
// keep that state alive, so they may outlive the handle they came from.

#ifndef ZORBE_PLATFORM_SYNC_H_
#define ZORBE_PLATFORM_SYNC_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>

#include <asio/awaitable.hpp>

#include "zorbe/platform/error.h"

namespace zorbe::platform {

namespace detail {
class SemaphoreState;
class SequencerState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back.
  void forget();

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

  // `permits` above kMaxPermits is clamped to kMaxPermits.
  explicit Semaphore(std::size_t permits);

  // Waits until `n` permits are free and takes them (FIFO).
  asio::awaitable<std::expected<SemaphorePermit, PlatformError>> acquire(std::size_t n = 1) const;
  // Takes `n` permits when they are free and nobody is queued before; else
  // kNoPermits (or kClosed, kTooManyPermits).
  std::expected<SemaphorePermit, PlatformError> try_acquire(std::size_t n = 1) const;
  // Adds permits, saturating at kMaxPermits, and serves waiters.
  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;
  void close() const;
  bool is_closed() const;

 private:
  static asio::awaitable<std::expected<SemaphorePermit, PlatformError>> acquire_from(
      std::shared_ptr<detail::SemaphoreState> state, std::size_t n);

  std::shared_ptr<detail::SemaphoreState> state_;
};

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  bool owns_lock() const { return permit_.count() != 0; }
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  // Waits for the lock (FIFO).
  asio::awaitable<AsyncMutexGuard> lock() const;
  // The lock when it is free now, else an empty guard.
  AsyncMutexGuard try_lock() const;

 private:
  static asio::awaitable<AsyncMutexGuard> lock_with(Semaphore sem);
  Semaphore sem_;
};

class Sequencer {
 public:
  // Turn 0 is the current one.
  Sequencer();

  // Completes once `turn` is the current turn, at once when it is or has
  // already ended.
  asio::awaitable<void> wait_turn(std::uint64_t turn) const;
  // Ends the current turn; the next one begins.
  void advance() const;
  std::uint64_t current() const;

 private:
  static asio::awaitable<void> wait_on(std::shared_ptr<detail::SequencerState> state, std::uint64_t turn);

  std::shared_ptr<detail::SequencerState> state_;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_SYNC_H_
