#include "zorbe/platform/grpc/completion_queue.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_completion_executor.hpp>
#include <asio/prefer.hpp>

namespace zorbe::platform {
namespace {

// One outstanding gRPC operation: owns the handler until gRPC delivers the tag.
class Tag {
 public:
  explicit Tag(asio::any_completion_handler<void(bool)> handler) : handler_(std::move(handler)) {}

  // Hands `ok` to the handler on its own executor and frees the tag.
  void complete(bool ok) {
    // On the queue's own thread execute() queues; on a GrpcCallerLoop's
    // thread the handler runs at once.
    auto executor = asio::prefer(asio::get_associated_executor(handler_),
                                 asio::execution::relationship.fork);
    executor.execute([handler = std::move(handler_), ok]() mutable { std::move(handler)(ok); });
    delete this;
  }

 private:
  asio::any_completion_handler<void(bool)> handler_;
};

// Installed in the awaiting operation's cancellation slot.
struct CancelHandler {
  std::function<void()> cancel;
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none && cancel) cancel();
  }
};

}  // namespace

std::shared_ptr<GrpcCompletionQueue> GrpcCompletionQueue::create() {
  std::shared_ptr<GrpcCompletionQueue> queue(new GrpcCompletionQueue());
  queue->thread_ = std::thread([raw = queue.get()] { raw->run(); });
  return queue;
}

GrpcCompletionQueue::~GrpcCompletionQueue() { shutdown(); }

void GrpcCompletionQueue::run() {
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    {
      std::unique_lock lock(idle_lock_);
      idle_cv_.wait(lock, [&] { return outstanding_ > 0 || stopping_; });
    }
    if (!queue_.Next(&tag, &ok)) break;
    {
      std::lock_guard lock(idle_lock_);
      --outstanding_;
    }
    static_cast<Tag*>(tag)->complete(ok);
  }
}

void GrpcCompletionQueue::shutdown() {
  {
    std::unique_lock guard(lock_);
    if (!closed_) {
      closed_ = true;
      {
        std::lock_guard calls(calls_lock_);
        for (auto* context : calls_) context->TryCancel();
      }
      queue_.Shutdown();
      {
        std::lock_guard idle(idle_lock_);
        stopping_ = true;
      }
      idle_cv_.notify_all();
    }
  }
  std::call_once(joined_, [this] {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  });
}

bool GrpcCompletionQueue::closed() const {
  std::shared_lock guard(lock_);
  return closed_;
}

bool GrpcCompletionQueue::track(::grpc::ClientContext* context) {
  std::shared_lock guard(lock_);
  if (closed_) return false;
  std::lock_guard calls(calls_lock_);
  calls_.insert(context);
  return true;
}

void GrpcCompletionQueue::untrack(::grpc::ClientContext* context) {
  std::lock_guard calls(calls_lock_);
  calls_.erase(context);
}

void GrpcCompletionQueue::initiate(GrpcCallerLoop* caller, asio::any_completion_handler<void(bool)> handler,
                                   std::function<void(void*)> start, std::function<void()> cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected() && cancel) slot.template emplace<CancelHandler>(CancelHandler{cancel});
  auto* tag = new Tag(std::move(handler));
  {
    std::shared_lock guard(lock_);
    if (!closed_) {
      if (caller == nullptr) {
        {
          std::lock_guard idle(idle_lock_);
          ++outstanding_;
        }
        idle_cv_.notify_one();
      }
      start(tag);
      return;
    }
  }
  tag->complete(false);
}

GrpcCallerLoop::GrpcCallerLoop(const asio::any_io_executor& services) : CallerLoop(services) {}

GrpcCallerLoop::~GrpcCallerLoop() {
  bool alarm_pending = false;
  {
    std::lock_guard lock(mutex());
    closed_ = true;
    alarm_pending = alarm_set_;
  }
  // Every operation has ended, so only a wake-up alarm can still be pending.
  if (alarm_pending) alarm_->Cancel();
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
    if (tag != &alarm_) static_cast<Tag*>(tag)->complete(false);
  }
}

GrpcCallerLoop* GrpcCallerLoop::of(const asio::any_io_executor& executor) {
  const auto* loop_executor = executor.target<CallerLoop::Executor>();
  if (loop_executor == nullptr) return nullptr;
  return dynamic_cast<GrpcCallerLoop*>(loop_executor->loop());
}

void GrpcCallerLoop::wait(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  void* tag = nullptr;
  bool ok = false;
  bool got = queue_.Next(&tag, &ok);
  if (got && tag != &alarm_) static_cast<Tag*>(tag)->complete(ok);
  lock.lock();
  if (got && tag == &alarm_) alarm_set_ = false;
}

void GrpcCallerLoop::wake() {
  if (alarm_set_ || closed_) return;
  if (!alarm_) alarm_.emplace();
  alarm_set_ = true;
  alarm_->Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &alarm_);
}

}  // namespace zorbe::platform
