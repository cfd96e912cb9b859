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
// Thread-safe: any thread may start operations, track calls or shut down.
#pragma once

#include <asio/any_completion_handler.hpp>
#include <asio/async_result.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

namespace zorbe::platform {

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

  // `start(tag)` starts the gRPC operation that will deliver `tag` to this
  // queue; it runs under the queue's lock, so it must not block. `cancel`
  // runs (on whatever thread emits the cancellation) when the awaiting
  // operation is cancelled; it must make the gRPC operation finish soon.
  template <typename Token>
  auto async_wait(std::function<void(void*)> start, std::function<void()> cancel, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](asio::any_completion_handler<void(bool)> handler, std::function<void(void*)> start,
               std::function<void()> cancel) {
          initiate(std::move(handler), std::move(start), std::move(cancel));
        },
        token, std::move(start), std::move(cancel));
  }

 private:
  GrpcCompletionQueue() = default;
  void initiate(asio::any_completion_handler<void(bool)> handler, std::function<void(void*)> start,
                std::function<void()> cancel);
  void run();

  ::grpc::CompletionQueue queue_;
  std::thread thread_;
  mutable std::shared_mutex lock_;  // exclusive for shutdown, shared to start operations
  bool closed_ = false;
  std::mutex calls_lock_;
  std::unordered_set<::grpc::ClientContext*> calls_;
  std::once_flag joined_;
};

}  // namespace zorbe::platform
