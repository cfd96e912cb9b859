// Building block of the asynchronous primitives (semaphore, mutex,
// cancellation token, task join): a parked completion handler that another
// thread wakes later.
//
// Why not keep handlers in a plain list: a handler of a coroutine owns the
// coroutine's frame. When a runtime shuts down, every frame still waiting
// must be destroyed while its io_context exists, or later destroying the
// handler would post into a dead context. Each execution context therefore
// has a ParkService that tracks the handlers parked on it and destroys them
// during the context's shutdown; a primitive that outlives the runtime then
// only holds empty Waiters.
//
// Waking never fails for want of memory: the handler stays in its Waiter
// until it runs, and the hand-over to its executor (hand_over in
// caller_loop.h) does not lose it when memory runs out. A thread that wakes
// a waiter (an HTTP driver, the blocking pool, a runtime worker) therefore
// never ends the process, and the woken operation always resumes.
//
// Nor does parking drop the operation when memory runs out: a wait that
// cannot be parked completes at once with park_failed(), so the awaiting
// coroutine resumes and unwinds as from any failed allocation. Dropping it
// instead would destroy its whole stack unrun, frames that scope members
// (task_group.h) still running may be using.
//
// Thread-safety: Waiter::wake may be called from any thread; the handler
// always runs on its own associated executor (posted, never inline).

#ifndef ZORBE_PLATFORM_DETAIL_PARK_H_
#define ZORBE_PLATFORM_DETAIL_PARK_H_

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include <asio/any_completion_handler.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "zorbe/platform/alloc_faults.h"

namespace zorbe::platform {
class CallerLoop;
}  // namespace zorbe::platform

namespace zorbe::platform::detail {

// A completion that a caller loop can queue without taking memory: the way
// in for one whose ordinary hand-over to the loop failed for want of it
// (hand_over, caller_loop.h). The loop runs it on its thread, or drops it
// once it has ended; either is the loop's last use of it.
class QueuedCompletion {
 public:
  virtual void run() = 0;
  virtual void drop() noexcept = 0;

 protected:
  QueuedCompletion() = default;
  QueuedCompletion(const QueuedCompletion&) = delete;
  QueuedCompletion& operator=(const QueuedCompletion&) = delete;
  ~QueuedCompletion() = default;

 private:
  friend class zorbe::platform::CallerLoop;
  QueuedCompletion* next_queued_ = nullptr;  // the loop's, while queued there
};

using WakeHandler = asio::any_completion_handler<void(std::error_code)>;

// What a wait that could not be parked for want of memory completes with.
inline std::error_code park_failed() noexcept { return std::make_error_code(std::errc::not_enough_memory); }

// Throws std::bad_alloc when `ec` is park_failed(): for waits whose failure
// to park fails their operation.
inline void throw_if_park_failed(std::error_code ec) {
  if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
}

// Sleeps a little before what failed for want of memory (a hand-over, a
// wait that must be made) is tried again, longer after each attempt (up to
// about a tenth of a second).
void wait_for_memory(unsigned attempt) noexcept;

class ParkRegistry;

class Waiter : public QueuedCompletion, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  ~Waiter();

  // Completes the parked operation with `ec`. False when it was already
  // woken or dropped by its runtime's shutdown. Never throws: the handler
  // is handed to its executor whatever memory is left (see above).
  bool wake(std::error_code ec) noexcept;
  bool pending() const;

 private:
  friend class ParkRegistry;
  template <class Handler>
  friend std::shared_ptr<Waiter> park_handler(Handler&& handler);

  // On the handler's executor: resumes the operation.
  void run() override;
  // The executor dropped the hand-over unrun: so is the handler.
  void drop() noexcept override;
  // Takes what the wake left here, with the reference the hand-over held;
  // the handler is the caller's to run or drop, outside the lock.
  WakeHandler take(std::error_code& ec, std::shared_ptr<Waiter>& self) noexcept;

  mutable std::mutex mu_;
  WakeHandler handler_;
  asio::any_io_executor executor_;  // the handler's associated executor
  std::shared_ptr<ParkRegistry> registry_;
  std::list<std::weak_ptr<Waiter>>::iterator registry_node_;  // valid while registry_ is set
  bool woken_ = false;
  std::error_code ec_;
  // Keeps the waiter while its hand-over is under way.
  std::shared_ptr<Waiter> handed_over_;
};

class ParkRegistry {
 public:
  // Registers the waiter that `node` (one element, made by the caller)
  // holds, taking no memory; false once the owning context is shutting
  // down.
  bool add(std::list<std::weak_ptr<Waiter>>& node) noexcept;
  void remove(Waiter* w);
  // Destroys every parked handler; later additions are refused.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::weak_ptr<Waiter>> waiters_;
};

class ParkService : public asio::execution_context::service {
 public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;

  explicit ParkService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        registry_(std::make_shared<ParkRegistry>()) {}
  void shutdown() override { registry_->close(); }
  const std::shared_ptr<ParkRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<ParkRegistry> registry_;
};

// Wraps `handler` in a registered Waiter. Returns null when its context is
// shutting down; the handler is destroyed then. Throws std::bad_alloc with
// `handler` left as it was, for the caller to complete.
template <class Handler>
std::shared_ptr<Waiter> park_handler(Handler&& handler) {
  alloc_fault_point(AllocFault::kPark);
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  auto registry = asio::use_service<ParkService>(ctx).registry();
  auto w = std::make_shared<Waiter>();
  std::list<std::weak_ptr<Waiter>> node{w};
  // Every allocation comes before the handler is moved.
  WakeHandler wrapped(std::forward<Handler>(handler));
  w->handler_ = std::move(wrapped);
  w->executor_ = std::move(ex);
  w->registry_ = registry;
  w->registry_node_ = node.begin();
  if (!registry->add(node)) {
    w->registry_.reset();
    return nullptr;  // ~Waiter destroys the handler
  }
  return w;
}

// Starts an operation with signature void(std::error_code) that parks its
// handler. `enqueue(waiter)` hands the waiter to the primitive (which may
// wake it at once). When the caller's cancellation slot fires,
// `on_cancel(waiter)` runs; it should take the waiter out of the primitive
// and wake it with asio::error::operation_aborted.
template <class Token, class Enqueue, class OnCancel>
auto async_park(Token&& token, Enqueue enqueue, OnCancel on_cancel) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [enqueue = std::move(enqueue),
       on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<Waiter> w;
        try {
          w = park_handler(std::move(handler));
        } catch (const std::bad_alloc&) {
          // The awaiting coroutine has suspended (an initiation runs after
          // that), so it may resume here, on its own thread; nothing else
          // knows of the wait.
          std::move(handler)(park_failed());
          return;
        }
        if (!w) return;
        struct Hook {
          std::weak_ptr<Waiter> waiter;
          OnCancel on_cancel;
          void operator()(asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal |
                         asio::cancellation_type::partial |
                         asio::cancellation_type::total)) ==
                asio::cancellation_type::none) {
              return;
            }
            if (auto w = waiter.lock()) on_cancel(w);
          }
        };
        try {
          alloc_fault_point(AllocFault::kParkEnqueue);
          if (slot.is_connected()) slot.template emplace<Hook>(Hook{w, on_cancel});
          // A copy: a primitive that fails to take the waiter leaves it here.
          enqueue(std::shared_ptr<Waiter>(w));
        } catch (const std::bad_alloc&) {
          if (slot.is_connected()) slot.clear();
          // Resumed through its executor like any wake; a no-op when the
          // primitive woke it already.
          w->wake(park_failed());
        }
      },
      token);
}

}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_PARK_H_
