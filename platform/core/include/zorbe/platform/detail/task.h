// Internals of the runtime's tasks (runtime.h and caller_loop.h build on
// them): the slot a task's outcome goes to, the completion handler that
// fills it when the task's coroutine ends, and the strand a new task runs on.
//
// Thread-safety: a slot may be filled, waited for and taken from any thread.

#ifndef ZORBE_PLATFORM_DETAIL_TASK_H_
#define ZORBE_PLATFORM_DETAIL_TASK_H_

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>

#include "zorbe/platform/detail/park.h"
#include "zorbe/platform/error.h"

namespace zorbe::platform::detail {

// void results are stored as std::monostate.
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of one task, filled once, awaited synchronously (block_on)
// or asynchronously (join), from any thread.
class TaskSlotBase : public std::enable_shared_from_this<TaskSlotBase> {
 public:
  virtual ~TaskSlotBase() = default;

  // Records a failure; false when an outcome was already recorded.
  bool finish_error(PlatformError e);
  bool done() const;
  // Blocks the calling thread until an outcome is recorded.
  void wait_blocking();
  // Suspends until an outcome is recorded; throws operation_aborted when
  // the awaiting task is cancelled.
  asio::awaitable<void> wait_async();
  // Suspends until an outcome is recorded, whether the awaiting task is
  // cancelled meanwhile or not.
  asio::awaitable<void> wait_to_end_async();

  // Abort support for spawned tasks.
  void request_abort();
  bool abort_requested() const { return abort_requested_.load(); }
  void set_strand(asio::any_io_executor strand);
  // Forgets the strand once the task is over: a strand must not outlive
  // its io_context.
  void release_strand();
  asio::cancellation_slot cancel_slot() { return signal_.slot(); }

 protected:
  // Runs `store` under the lock and publishes the outcome unless one exists.
  bool publish(const std::function<void()>& store);
  // Keeps `w` until the outcome is published; wakes it at once when it is.
  void park(std::shared_ptr<Waiter> w);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool taken_ = false;
  std::optional<PlatformError> error_;
  std::vector<std::shared_ptr<Waiter>> waiters_;

 private:
  std::atomic<bool> abort_requested_{false};
  asio::any_io_executor strand_;      // guarded by mu_
  asio::cancellation_signal signal_;  // used only on strand_
};

template <class T>
class TaskSlot : public TaskSlotBase {
 public:
  bool set_value(Stored<T> v) {
    return publish([&] { value_.emplace(std::move(v)); });
  }
  // The outcome, once; later calls give kJoined. Only after done().
  std::expected<T, PlatformError> take() {
    std::lock_guard lock(mu_);
    if (taken_) return std::unexpected(PlatformError{ErrorKind::kJoined, "task result already taken", nullptr});
    taken_ = true;
    if (error_) return std::unexpected(std::move(*error_));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value_);
    }
  }

 private:
  std::optional<Stored<T>> value_;
};

// Completion handler of a task's coroutine: records an escaped exception,
// or kShutdown when the runtime destroys the task before it finished.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskSlotBase> slot) : slot_(std::move(slot)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) noexcept = default;
  ~TaskCompletion();
  void operator()(std::exception_ptr e);

 private:
  std::shared_ptr<TaskSlotBase> slot_;
};

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op, std::shared_ptr<TaskSlot<T>> slot) {
  if (slot->abort_requested()) {
    throw std::system_error(asio::error::operation_aborted, "task aborted before it started");
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot->set_value(std::monostate{});
  } else {
    slot->set_value(co_await std::move(op));
  }
}

// A fresh strand for a new task. When `ex` is itself a task's strand (a
// task spawning another), the new strand sits on the underlying io_context
// rather than on that strand, so the two tasks run in parallel.
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_TASK_H_
