// GrpcCompletionQueue: one gRPC completion queue served by one thread of its
// own, bridging gRPC's tag-based asynchronous API to Asio completion handlers.
//
// async_wait starts one gRPC operation with a tag and completes the handler,
// on the handler's own executor, with the `ok` flag that gRPC reported.
// Cancelling the awaiting operation (Asio per-operation cancellation) runs the
// caller's cancel function, normally ClientContext::TryCancel, so the gRPC
// operation still completes and the handler still runs exactly once.
//
// shutdown() cancels every tracked call, shuts the queue down, waits until
// every outstanding tag has been delivered and joins the thread; afterwards
// new operations complete at once with ok == false. Call it while the
// executors of outstanding handlers are still alive. The destructor calls it.
//
// GrpcCallerLoop (below) is the counterpart for a thread that waits for its
// own calls and polls their events itself. How the two share the transport
// (who polls which queue, when this queue's thread stands aside, why):
// platform/grpc/blocking_calls.md.
//
// Thread-safe: any thread may start operations, track calls or shut down.
#ifndef ZORBE_PLATFORM_GRPC_COMPLETION_QUEUE_H_
#define ZORBE_PLATFORM_GRPC_COMPLETION_QUEUE_H_

#include <asio/any_completion_handler.hpp>
#include <asio/async_result.hpp>
#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include <optional>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "zorbe/platform/caller_loop.h"

namespace zorbe::platform {

class GrpcCallerLoop;

class GrpcCompletionQueue {
 public:
  // Starts the queue and its thread.
  static std::shared_ptr<GrpcCompletionQueue> create();

  GrpcCompletionQueue(const GrpcCompletionQueue&) = delete;
  GrpcCompletionQueue& operator=(const GrpcCompletionQueue&) = delete;
  ~GrpcCompletionQueue();

  void shutdown();
  bool closed() const;

  // Calls tracked here are cancelled by shutdown(). track() fails once the
  // queue is closed; the caller must then not start the call.
  bool track(::grpc::ClientContext* context);
  void untrack(::grpc::ClientContext* context);

  ::grpc::CompletionQueue* queue() { return &queue_; }

  // Brackets a call whose events go to a GrpcCallerLoop's queue. While such
  // calls run (and briefly after), this queue's thread stays out of the
  // transport's polling unless it has operations of its own, so that the
  // callers receive their events directly; once none has run for a short
  // grace period it waits in its queue again, which keeps the connections
  // polled.
  void caller_call_started();
  void caller_call_finished();

  // `start(tag)` starts the gRPC operation that will deliver `tag` to this
  // queue; it runs under the queue's lock, so it must not block. `cancel`
  // runs (on whatever thread emits the cancellation) when the awaiting
  // operation is cancelled; it must make the gRPC operation finish soon.
  template <typename Token>
  auto async_wait(std::function<void(void*)> start, std::function<void()> cancel, Token&& token) {
    return async_wait(nullptr, std::move(start), std::move(cancel), std::forward<Token>(token));
  }

  // The same for an operation that delivers its tag to `caller`'s queue
  // (null: this queue); that loop's thread then completes the handler. This
  // queue's shutdown still refuses the operation.
  template <typename Token>
  auto async_wait(class GrpcCallerLoop* caller, std::function<void(void*)> start,
                  std::function<void()> cancel, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this, caller](asio::any_completion_handler<void(bool)> handler, std::function<void(void*)> start,
                       std::function<void()> cancel) {
          initiate(caller, std::move(handler), std::move(start), std::move(cancel));
        },
        token, std::move(start), std::move(cancel));
  }

 private:
  GrpcCompletionQueue() = default;
  void initiate(GrpcCallerLoop* caller, asio::any_completion_handler<void(bool)> handler,
                std::function<void(void*)> start, std::function<void()> cancel);
  void run();

  ::grpc::CompletionQueue queue_;
  std::thread thread_;
  mutable std::shared_mutex lock_;  // exclusive for shutdown, shared to start operations
  bool closed_ = false;
  std::mutex calls_lock_;
  std::unordered_set<::grpc::ClientContext*> calls_;
  std::once_flag joined_;
  // When the thread may wait in the queue (and so poll the transport): see
  // caller_call_started(). All guarded by idle_lock_.
  std::mutex idle_lock_;
  std::condition_variable idle_cv_;
  size_t outstanding_ = 0;   // operations started on this queue, not yet delivered
  size_t caller_calls_ = 0;  // calls of caller loops in flight
  std::chrono::steady_clock::time_point last_caller_call_{};
  bool idle_polling_ = false;  // waiting in the queue with nothing outstanding
  bool stopping_ = false;
  ::grpc::Alarm kick_;         // ends an idle wait in the queue
  bool kick_set_ = false;
};

// GrpcCallerLoop: a CallerLoop whose thread waits on a gRPC completion
// queue of its own. gRPC calls started from the loop's operation deliver
// their events to that queue (see grpc_call), so the thread that waits for
// the call also polls the transport for it and resumes the operation
// itself: no event crosses to another thread. Work from other threads (a
// timer of the runtime, say) wakes the queue with an alarm.
//
// One thread runs it at a time (CallerLoop::run); the destructor shuts the
// queue down and drains it. Not movable.
class GrpcCallerLoop : public CallerLoop {
 public:
  explicit GrpcCallerLoop(const asio::any_io_executor& services);
  ~GrpcCallerLoop() override;

  ::grpc::CompletionQueue* queue() { return &queue_; }

  // The GrpcCallerLoop behind `executor`, when it is one's.
  static GrpcCallerLoop* of(const asio::any_io_executor& executor);

 protected:
  void wait(std::unique_lock<std::mutex>& lock) override;
  void wake() override;

 private:
  ::grpc::CompletionQueue queue_;
  // Made before the first wait, where running out of memory for it fails
  // nothing: the thread then looks for work every few milliseconds instead.
  std::optional<::grpc::Alarm> alarm_;  // guarded by the loop's lock
  bool alarm_set_ = false;              // guarded by the loop's lock
  bool closed_ = false;                 // guarded by the loop's lock
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_GRPC_COMPLETION_QUEUE_H_
