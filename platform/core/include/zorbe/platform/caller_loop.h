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
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zorbe/platform/error.h"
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
        run_handler(std::forward<F>(f));
        return;
      }
      inbox_->post(std::move_only_function<void()>(std::forward<F>(f)));
    }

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
  // What the loop shares with its executors, which may outlive it.
  struct Inbox {
    Inbox(CallerLoop* owner, asio::execution_context* context) : loop(owner), services(context) {}

    // True on the thread inside the loop's run().
    bool runs_here() const noexcept;
    // Queues `f` and wakes the loop; drops `f` once the loop has ended.
    void post(std::move_only_function<void()> f);

    std::mutex mu;
    std::atomic<CallerLoop*> loop;  // changed under mu; null once the loop has ended
    asio::execution_context* const services;
    std::vector<std::move_only_function<void()>> queue;  // guarded by mu
    bool waiting = false;                                 // guarded by mu
    bool done = false;                                    // guarded by mu
  };

  class Scope {
   public:
    explicit Scope(CallerLoop* loop);
    ~Scope();

   private:
    CallerLoop* previous_;
  };

  // The operation's completion: records an escaped exception, or kShutdown
  // when the handler is destroyed unrun, and ends drive().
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
  // loop goes on serving (tasks never get here: their exceptions end in
  // their own completion).
  template <class F>
  static void run_handler(F&& f) noexcept {
    try {
      std::forward<F>(f)();
    } catch (...) {
    }
  }
  static void finished(Inbox& inbox);
  void drive();

  std::shared_ptr<Inbox> inbox_;
  CallerLoop* calling_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by the loop's lock (default wait)
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_CALLER_LOOP_H_
