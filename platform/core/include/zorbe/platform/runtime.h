// Runtime: a multi-thread asynchronous runtime on an Asio io_context, with
// C++20 coroutines (asio::awaitable) as tasks.
//
//   Runtime rt(RuntimeOptions{.worker_threads = 4});
//   std::expected<int, PlatformError> r = rt.block_on(compute());
//
// Tasks. Every task started by block_on or spawn runs on its own strand, so
// one task never runs on two threads at once and the branches of select and
// timeout inside it are serialised; different tasks run in parallel on the
// worker threads. An exception escaping a task never terminates the process:
// it comes back as PlatformError{kTaskFailed} holding the exception.
//
// Blocking. block_on may be called from any thread that is not one of this
// runtime's workers (a worker would wait on itself), by several threads at
// once. spawn_blocking runs a blocking function on a separate pool of
// threads so that file reads and writes never hold up the workers. An
// operation can also run on the thread that waits for it, in a CallerLoop
// over executor() (caller_loop.h); it finds its runtime through current()
// all the same.
//
// Cancellation. JoinHandle::abort emits terminal cancellation to the task:
// the operation it awaits is cancelled, and the task unwinds with
// asio::error::operation_aborted at its next co_await. An operation that
// ignores cancellation delays the abort until it completes.
//
// Shut-down. Destroying a Runtime wakes every block_on caller with
// kShutdown, stops the workers, waits for running blocking functions (queued
// ones are dropped), joins all threads and destroys every task still
// pending; a JoinHandle of such a task reports kShutdown. Destroyed from
// one of its own threads (a task or blocking function dropping the last
// owner), it hands that work to a helper thread, which joins the calling
// thread once it has left its task; the runtime must not be touched after.
//
// Thread-safety: all Runtime members may be called concurrently. A
// JoinHandle may be shared, but its result can be taken only once.

#ifndef ZORBE_PLATFORM_RUNTIME_H_
#define ZORBE_PLATFORM_RUNTIME_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/deferred.hpp>
#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/select.h"
#include "zorbe/platform/detail/task.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/error.h"

namespace zorbe::platform {

class Runtime;

struct RuntimeOptions {
  // Worker threads driving I/O, timers and tasks; 0 picks
  // Runtime::default_worker_threads().
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool, whose threads start on demand.
  std::size_t max_blocking_threads = 64;
  // An idle blocking thread exits after this long.
  Duration blocking_keep_alive = Duration::from_secs(10);
};

// The handle of a spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskSlot<T>> slot) : slot_(std::move(slot)) {}

  bool valid() const { return slot_ != nullptr; }
  // Asks the task to stop; see the header comment. Safe from any thread,
  // any number of times, also after the task finished.
  void abort() const {
    if (slot_) slot_->request_abort();
  }
  bool is_finished() const { return slot_ && slot_->done(); }
  // Waits for the task's outcome; an aborted task gives kTaskAborted. The
  // outcome can be taken once. Cancelling the waiting task leaves the
  // spawned one running.
  asio::awaitable<std::expected<T, PlatformError>> join() const { return join_slot(slot_); }

 private:
  // Owns the slot, so the awaitable outlives a temporary handle.
  static asio::awaitable<std::expected<T, PlatformError>> join_slot(std::shared_ptr<detail::TaskSlot<T>> slot) {
    if (!slot) co_return std::unexpected(PlatformError{ErrorKind::kJoined, "no task behind this handle", nullptr});
    co_await slot->wait_async();
    co_return slot->take();
  }

  std::shared_ptr<detail::TaskSlot<T>> slot_;
};


// Starts `op` as a task on its own strand of the execution context of `ex`.
template <class T, class Executor>
JoinHandle<T> spawn(const Executor& ex, asio::awaitable<T> op) {
  auto slot = std::make_shared<detail::TaskSlot<T>>();
  auto strand = detail::task_strand(ex);
  slot->set_strand(strand);
  asio::co_spawn(strand, detail::run_into<T>(std::move(op), slot),
                 asio::bind_cancellation_slot(slot->cancel_slot(), detail::TaskCompletion(slot)));
  return JoinHandle<T>(std::move(slot));
}

class Runtime {
 public:
  // Throws std::system_error when threads cannot be started; create()
  // reports that as kSpawnFailed instead.
  explicit Runtime(RuntimeOptions options = {});
  static std::expected<std::unique_ptr<Runtime>, PlatformError> create(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() const;
  std::size_t worker_threads() const { return worker_count_; }

  // available_parallelism() (parallelism.h), or 1 when unknown.
  static std::size_t default_worker_threads();
  // The runtime whose worker or blocking thread is calling, or the one
  // whose executor was given to the caller loop running on this thread;
  // else null. Either way the thread must not block on a runtime.
  static Runtime* current();
  bool is_worker_thread() const;

  // Runs `op` to completion on the runtime and returns its value, or the
  // error that ended it (kTaskFailed for an escaped exception, kShutdown,
  // kWrongThread from a worker of this runtime).
  template <class T>
  std::expected<T, PlatformError> block_on(asio::awaitable<T> op) {
    if (is_worker_thread()) {
      return std::unexpected(PlatformError{ErrorKind::kWrongThread,
                                           "block_on called from a worker thread of the same runtime", nullptr});
    }
    auto slot = std::make_shared<detail::TaskSlot<T>>();
    // Holding the core keeps the bookkeeping alive even if the runtime
    // object goes away while this thread waits.
    std::shared_ptr<Core> core = enter_block_on(slot);
    if (!core) {
      return std::unexpected(PlatformError{ErrorKind::kShutdown, "runtime is shutting down", nullptr});
    }
    asio::co_spawn(asio::any_io_executor(asio::make_strand(context())), detail::run_into<T>(std::move(op), slot),
                   detail::TaskCompletion(slot));
    slot->wait_blocking();
    leave_block_on(*core, slot.get());
    return slot->take();
  }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> op) {
    return platform::spawn(executor(), std::move(op));
  }

  // Submits `fn()` to the blocking pool at once; awaiting the result
  // resumes the task on its own executor, once `fn` has returned, with the
  // value, kTaskFailed for an exception, or kShutdown when the pool dropped
  // it unrun. A cancellation of the awaiting task neither stops `fn` nor
  // ends the wait: the task sees it at its next await, and so no job
  // outlives the coroutine that awaits it. Await the result: a job whose
  // awaitable is dropped runs on alone.
  template <class F>
  asio::awaitable<std::expected<std::invoke_result_t<F&>, PlatformError>> spawn_blocking(F fn) {
    return await_job(submit_job(std::move(fn)));
  }

 private:
  // Submits `fn()` to the blocking pool; the slot receives its outcome.
  template <class F>
  std::shared_ptr<detail::TaskSlot<std::invoke_result_t<F&>>> submit_job(F fn) {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<detail::TaskSlot<R>>();
    // The job records kShutdown if the pool drops it without running it.
    struct Job {
      std::shared_ptr<detail::TaskSlot<R>> slot;
      F fn;
      bool ran = false;
      Job(std::shared_ptr<detail::TaskSlot<R>> s, F f) : slot(std::move(s)), fn(std::move(f)) {}
      Job(Job&& o) noexcept : slot(std::move(o.slot)), fn(std::move(o.fn)), ran(o.ran) {}
      ~Job() {
        if (slot && !ran) slot->finish_error(PlatformError::of(ErrorKind::kShutdown, "runtime is shutting down"));
      }
      void operator()() {
        ran = true;
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            slot->set_value(std::monostate{});
          } else {
            slot->set_value(fn());
          }
        } catch (...) {
          slot->finish_error(PlatformError::from_exception(std::current_exception(), false));
        }
      }
    };
    // A refused job records kShutdown as it is destroyed.
    submit_blocking(Job(slot, std::move(fn)));
    return slot;
  }

  template <class R>
  static asio::awaitable<std::expected<R, PlatformError>> await_job(std::shared_ptr<detail::TaskSlot<R>> slot) {
    // The job may use what its caller holds: its caller goes on only once
    // it has ended, also when there is no memory to wait with at first.
    for (unsigned attempt = 0;; ++attempt) {
      try {
        co_await slot->wait_to_end_async();
        break;
      } catch (const std::bad_alloc&) {
        detail::wait_for_memory(attempt);
      }
    }
    co_return slot->take();
  }

  template <class F>
  friend asio::awaitable<std::expected<std::invoke_result_t<F&>, PlatformError>> spawn_blocking(F fn);

  // Everything the threads use. Shared with a helper thread when the
  // runtime is destroyed from one of its own threads, which cannot join
  // itself; defined in runtime.cc.
  struct Core;

  // Registers a block_on caller; null once the runtime is shutting down.
  std::shared_ptr<Core> enter_block_on(const std::shared_ptr<detail::TaskSlotBase>& slot);
  static void leave_block_on(Core& core, detail::TaskSlotBase* slot);
  asio::io_context& context() const;
  bool submit_blocking(std::move_only_function<void()> job);

  std::shared_ptr<Core> core_;
  std::size_t worker_count_ = 0;
};

// spawn_blocking on the runtime of the calling thread (Runtime::current(),
// so also from a caller loop); kWrongThread when called outside any runtime.
// The job is submitted when this is awaited, and the await ends when the
// job has (see Runtime::spawn_blocking). A task already cancelled submits
// nothing: it unwinds with operation_aborted.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, PlatformError>> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    co_return std::unexpected(PlatformError{ErrorKind::kWrongThread, "spawn_blocking outside a runtime", nullptr});
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted, "spawn_blocking cancelled");
  }
  co_return co_await Runtime::await_job(rt->submit_job(std::move(fn)));
}

// Suspends the calling task for `d` (clamped to Duration::max_wait()).
// Throws operation_aborted when the task is cancelled meanwhile.
asio::awaitable<void> sleep(Duration d);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);


// Runs `op` with a deadline. The operation is looked at first: when it has
// completed by the time the deadline is observed, its value is returned even
// if the deadline has passed. Otherwise the operation is cancelled, awaited,
// and kElapsed is returned. An exception from `op` before the deadline
// propagates.
template <class T>
asio::awaitable<std::expected<T, PlatformError>> timeout_at(std::chrono::steady_clock::time_point deadline,
                                                            asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<std::atomic<int>>(0);
  auto [order, e0, v0, e1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::select_branch<T>(std::move(op), race, 1), asio::deferred),
          asio::co_spawn(ex, detail::deadline_branch(deadline, race), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e1;
  if (race->load() == 2) co_return std::unexpected(PlatformError{ErrorKind::kElapsed, "deadline has elapsed", nullptr});
  if (!v0) std::rethrow_exception(e0);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, PlatformError>();
  } else {
    co_return std::move(*v0);
  }
}

template <class T>
asio::awaitable<std::expected<T, PlatformError>> timeout(Duration d, asio::awaitable<T> op) {
  return timeout_at(d.deadline(), std::move(op));
}

// Runs `a` and `b` concurrently (same strand) and returns the result of the
// one that completes first, at index 0 for `a` and 1 for `b`; the other is
// cancelled and awaited before this returns. An exception from the first to
// complete propagates.
template <class A, class B>
asio::awaitable<std::variant<detail::Stored<A>, detail::Stored<B>>> select(asio::awaitable<A> a,
                                                                           asio::awaitable<B> b) {
  using Result = std::variant<detail::Stored<A>, detail::Stored<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<std::atomic<int>>(0);
  auto [order, ea, va, eb, vb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::select_branch<A>(std::move(a), race, 1), asio::deferred),
          asio::co_spawn(ex, detail::select_branch<B>(std::move(b), race, 2), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  switch (race->load()) {
    case 1:
      if (va) co_return Result(std::in_place_index<0>, std::move(*va));
      std::rethrow_exception(ea);
    case 2:
      if (vb) co_return Result(std::in_place_index<1>, std::move(*vb));
      std::rethrow_exception(eb);
    default:  // both were cancelled from outside
      std::rethrow_exception(order[0] == 0 ? ea : eb);
  }
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_RUNTIME_H_
