// CallerLoop: runs one asynchronous operation to completion on the calling
// thread, with a runtime's help.
//
//   CallerLoop loop(runtime.executor());
//   std::expected<int, PlatformError> r = loop.run(compute());
//
// Every handler of the operation (its coroutine steps, the branches of
// select and timeout inside it) runs on the thread blocked in run(), so the
// operation costs no hand-over between threads of its own. I/O objects the
// operation creates, such as timers, belong to the execution context of the
// executor given at construction (normally a Runtime's): that context's
// threads drive them and hand their completions back to the calling thread.
//
// How the calling thread waits for work is a policy of subclasses: the
// default sleeps on a condition variable; a subclass may instead wait on an
// event source of its own that it services on this thread (a gRPC
// completion queue, say), overriding wait() and wake(). How the clients'
// blocking calls use it, and what runs on which thread, is described in
// platform/core/calling_thread.md; the gRPC loop in
// platform/grpc/blocking_calls.md.
//
// An exception escaping the operation comes back as kTaskFailed. The
// context behind the services executor must outlive run(): when it destroys
// a handler of the operation instead of running it, run() returns kShutdown.
//
// Memory. Work handed to the loop from another thread is never lost for
// want of memory. A completion handed over with hand_over (below: every
// woken waiter, so every HTTP transfer, blocking job and primitive that
// another thread completes) joins the loop's queue as it is when the queue
// cannot grow, or when it could not even be wrapped for the queue. Other
// work waits in one of a few slots the loop keeps ready, or the thread
// that hands it over waits until the loop has freed one. The order of what
// the loop is handed holds throughout. So a driver thread or a worker that
// completes an operation's I/O never ends the process, and the operation
// resumes. Other work that the loop's own thread hands to it when neither
// is possible throws std::bad_alloc there, like any allocation of the
// operation.
//
// End of the loop. An operation should leave nothing behind (see
// calling_thread.md), but the loop does not count on it: its executors
// share a small inbox with it, not the loop itself, so a copy held by work
// that outlives the loop (a transfer that completes late, a parked waiter)
// stays valid. Once the loop has ended, work handed to it is dropped unrun
// where it is handed over; what was queued is dropped with the loop. Nothing
// of the loop is touched after it is gone.
//
// Thread-safety: run() is called by one thread at a time, once per object is
// the normal use. The executor may be used from any thread, also after the
// loop has ended.
#ifndef ZORBE_PLATFORM_CALLER_LOOP_H_
#define ZORBE_PLATFORM_CALLER_LOOP_H_

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "zorbe/platform/alloc_faults.h"
#include "zorbe/platform/bytes.h"
#include "zorbe/platform/error.h"
#include "zorbe/platform/detail/park.h"
#include "zorbe/platform/detail/task.h"

namespace zorbe::platform {

class CallerLoop {
  struct Inbox;

 public:
  // An Asio executor of the loop. Work submitted from the loop's own thread
  // (while run() is active there) runs inline unless blocking.never is
  // required; from elsewhere it is queued and the loop woken, or dropped
  // once the loop has ended.
  class Executor {
   public:
    Executor(std::shared_ptr<Inbox> inbox, bool never) noexcept : inbox_(std::move(inbox)), never_(never) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *inbox_->services; }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
      return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                    : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return Executor(inbox_, true); }
    Executor require(asio::execution::blocking_t::possibly_t) const noexcept { return Executor(inbox_, false); }

    template <class F>
    void execute(F&& f) const {
      if (!never_ && inbox_->runs_here()) {
        run_handler(*inbox_, std::forward<F>(f));
        return;
      }
      inbox_->post(std::move_only_function<void()>(std::forward<F>(f)));
    }

    // Queues `item` without taking memory (see "Memory" above); false once
    // the loop has ended, when the caller drops it.
    bool queue_unwrapped(detail::QueuedCompletion& item) const noexcept { return inbox_->queue_unwrapped(item); }

    bool operator==(const Executor& other) const noexcept {
      return inbox_ == other.inbox_ && never_ == other.never_;
    }
    // True on the thread inside the loop's run().
    bool running_in_this_thread() const noexcept { return inbox_->runs_here(); }
    // The loop, until it has ended; null after. Dereference it only where
    // the loop is known to live, e.g. when running_in_this_thread().
    CallerLoop* loop() const noexcept { return inbox_->loop.load(std::memory_order_acquire); }

   private:
    std::shared_ptr<Inbox> inbox_;
    bool never_;
  };

  // `services` names the execution context that owns the operation's I/O
  // objects; it must outlive the loop. `calling`, when given, is the loop
  // of the thread whose call this one helps (see calling_loop()); it must
  // outlive this loop.
  explicit CallerLoop(const asio::any_io_executor& services, CallerLoop* calling = nullptr);
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;
  virtual ~CallerLoop();

  Executor get_executor() noexcept { return Executor(inbox_, false); }
  // True on the thread inside run().
  bool running_in_this_thread() const noexcept { return inbox_->runs_here(); }
  // The loop whose run() is active on the calling thread, else null.
  static CallerLoop* current() noexcept;
  // The execution context given at construction.
  asio::execution_context& services() const noexcept { return *inbox_->services; }
  // The loop of the thread that made the blocking call this loop works
  // for: the loop itself, or the one it was made to help (a lane of
  // HttpCallerLanes helps the calling thread's loop). Work that must run on
  // the thread that made the call goes there, from parts that call awaits.
  CallerLoop& calling_loop() noexcept { return calling_ != nullptr ? *calling_ : *this; }

  template <class T>
  std::expected<T, PlatformError> run(asio::awaitable<T> op) {
    auto slot = std::make_shared<detail::TaskSlot<T>>();
    forget_lost();
    Scope scope(this);
    asio::co_spawn(asio::any_io_executor(get_executor()), detail::run_into<T>(std::move(op), slot),
                   Completion(slot, inbox_));
    drive();
    return slot->take();
  }

 protected:
  // Blocks the loop's thread until wake() has been called since the last
  // return, or until the subclass's own source produced work. Called and
  // returns with `lock` (the loop's lock) held.
  virtual void wait(std::unique_lock<std::mutex>& lock);
  // Ends the current or next wait(). Called with the loop's lock held, from
  // any thread, until the loop has ended; must not block.
  virtual void wake();
  // The loop's lock, for subclasses' own state.
  std::mutex& mutex() { return inbox_->mu; }
  // Ends the loop for good: from now on work handed to it is dropped unrun,
  // and no wake() is called; the work still queued is dropped here. A
  // subclass that overrides wait() or wake() calls it first thing in its
  // destructor, so that no wake-up reaches parts it is destroying; the
  // loop's own destructor calls it too. Not while run() is active.
  void end() noexcept;

 private:
  // Work of the queue's that waits in a slot kept ready, when the queue
  // could not grow.
  struct Spare : detail::QueuedCompletion {
    void run() override;
    void drop() noexcept override;

    std::move_only_function<void()> f;
    bool taken = false;  // guarded by the inbox's mu
  };

  // What the loop shares with its executors, which may outlive it.
  struct Inbox {
    // Slots for work that the queue could not take.
    static constexpr std::size_t kSpares = 16;

    Inbox(CallerLoop* owner, asio::execution_context* context) : loop(owner), services(context) {}

    // True on the thread inside the loop's run().
    bool runs_here() const noexcept;
    // Queues `f` and wakes the loop; drops `f` once the loop has ended.
    void post(std::move_only_function<void()> f);
    // Queues `item` as it is; false once the loop has ended.
    bool queue_unwrapped(detail::QueuedCompletion& item) noexcept;
    // Appends to the overflow list and wakes the loop. With mu held.
    void overflow(detail::QueuedCompletion& item) noexcept;

    std::mutex mu;
    std::atomic<CallerLoop*> loop;  // changed under mu; null once the loop has ended
    asio::execution_context* const services;
    std::vector<std::move_only_function<void()>> queue;  // guarded by mu
    // Work that came while the queue could not grow, in order after all of
    // the queue's; while any waits here, later work joins it. Guarded by mu.
    detail::QueuedCompletion* overflow_head = nullptr;
    detail::QueuedCompletion* overflow_tail = nullptr;
    std::array<Spare, kSpares> spares;      // taken under mu
    std::condition_variable spare_freed;  // or the loop ended
    bool waiting = false;                 // guarded by mu
    bool done = false;                    // guarded by mu
    std::exception_ptr lost;              // guarded by mu; see run_handler
    // The operation's outcome, when its completion was dropped by an
    // exception on its way out of a handler: drive() records it once the
    // handler is over and the exception is known. Guarded by mu.
    std::shared_ptr<detail::TaskSlotBase> dropped;
  };

  // The loop's thread while run() is active: the loop it runs, and Asio's
  // record of the thread, through which the memory of the operation's
  // coroutine frames and hand-overs is kept for reuse on this thread, as on
  // a runtime's worker (fewer trips to the allocator, and a hand-over that
  // finds its memory there when the allocator has none left). Buffers the
  // operation frees meanwhile are kept for its next ones (bytes.h).
  class Scope {
   public:
    explicit Scope(CallerLoop* loop);
    ~Scope();

   private:
    CallerLoop* previous_;
    asio::detail::thread_info_base thread_info_;
    asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>::context thread_;
    PageCacheUse page_cache_use_;
  };

  // The operation's completion: records an escaped exception, or kShutdown
  // when the handler is destroyed unrun (the exception that lost it, when
  // a handler threw one), and ends drive().
  class Completion {
   public:
    Completion(std::shared_ptr<detail::TaskSlotBase> slot, std::shared_ptr<Inbox> inbox)
        : slot_(std::move(slot)), inbox_(std::move(inbox)) {}
    Completion(Completion&& other) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    ~Completion();
    void operator()(std::exception_ptr e);

   private:
    std::shared_ptr<detail::TaskSlotBase> slot_;
    std::shared_ptr<Inbox> inbox_;  // null once completed
  };

  // A plain handler that throws must not end run() while the operation
  // still has work pointing at this loop; like the runtime's workers, the
  // loop goes on serving. Exceptions of a coroutine's steps end in its own
  // completion; one gets here only when an asynchronous operation could not
  // start (out of memory, as a rule), and the coroutine that awaited it is
  // then unwound unrun. The first is kept for the operation's outcome.
  template <class F>
  static void run_handler(Inbox& inbox, F&& f) noexcept {
    try {
      std::forward<F>(f)();
    } catch (...) {
      std::lock_guard lock(inbox.mu);
      if (!inbox.lost) inbox.lost = std::current_exception();
    }
  }
  static void finished(Inbox& inbox);
  // A new run starts with no exception of an earlier one's handlers.
  void forget_lost() noexcept;
  void drive();

  std::shared_ptr<Inbox> inbox_;
  CallerLoop* calling_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by the loop's lock (default wait)
};

namespace detail {

// The hand-over of one completion under way on this thread: what a failed
// attempt's copy of it must not drop.
struct HandOverAttempt {
  std::uint64_t id;
  HandOverAttempt* outer;
  bool dropped = false;   // a copy was dropped during the attempt
  bool handing = false;   // inside the executor, the item not yet running
};
// True while this thread is inside an executor for a hand-over, which
// queues the item itself when the executor cannot take it.
bool handing_over() noexcept;
HandOverAttempt*& current_hand_over() noexcept;
std::uint64_t next_hand_over_id() noexcept;

// What the executor runs for a hand-over: the completion's run(), or its
// drop() when the executor drops this unrun. A copy dropped by a failed
// attempt, still inside hand_over, leaves the completion to it.
class HandedOver {
 public:
  HandedOver(QueuedCompletion& item, std::uint64_t attempt) noexcept : item_(&item), attempt_(attempt) {}
  HandedOver(HandedOver&& other) noexcept
      : item_(std::exchange(other.item_, nullptr)), attempt_(other.attempt_) {}
  HandedOver& operator=(HandedOver&&) = delete;
  ~HandedOver() {
    if (item_ == nullptr) return;
    for (HandOverAttempt* a = current_hand_over(); a != nullptr; a = a->outer) {
      if (a->id == attempt_) {
        a->dropped = true;
        return;
      }
    }
    item_->drop();
  }
  void operator()() {
    // Run inside its own hand-over (an executor that may run it at once):
    // what the item hands over in turn is on its own.
    if (HandOverAttempt* a = current_hand_over(); a != nullptr && a->id == attempt_) a->handing = false;
    std::exchange(item_, nullptr)->run();
  }

 private:
  QueuedCompletion* item_;
  std::uint64_t attempt_;
};

// Hands `item` to `executor`, which runs it or, when its context ends
// first, drops it. Never throws, and never loses the item for want of
// memory: a caller loop queues it as it is (Executor::queue_unwrapped); any
// other executor is asked again after a pause until it takes it. kNever:
// the item must not run inside this call (as asio::post); otherwise it may,
// on the executor's own thread.
template <bool kNever = true, class Executor>
void hand_over(const Executor& executor, QueuedCompletion& item) noexcept {
  HandOverAttempt attempt{next_hand_over_id(), current_hand_over()};
  current_hand_over() = &attempt;
  for (unsigned tries = 0;; ++tries) {
    try {
      alloc_fault_point(AllocFault::kHandOver);
      auto forked = asio::prefer(executor, asio::execution::relationship.fork);
      attempt.handing = true;
      if constexpr (kNever) {
        asio::require(forked, asio::execution::blocking.never).execute(HandedOver(item, attempt.id));
      } else {
        forked.execute(HandedOver(item, attempt.id));
      }
      attempt.handing = false;
      break;
    } catch (const std::bad_alloc&) {
      // Not taken: the attempt's copy was dropped, not the item.
      attempt.handing = false;
      attempt.dropped = false;
    } catch (...) {
      // An executor that takes nothing (one of an ended context) drops it.
      attempt.handing = false;
      attempt.dropped = true;
      break;
    }
    if (const auto* loop = executor.template target<CallerLoop::Executor>()) {
      attempt.dropped = !loop->queue_unwrapped(item);
      break;
    }
    wait_for_memory(tries);
  }
  current_hand_over() = attempt.outer;
  // Dropped where it was handed over: the executor's context has ended.
  if (attempt.dropped) item.drop();
}

}  // namespace detail
}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_CALLER_LOOP_H_
