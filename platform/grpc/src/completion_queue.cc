#include "zorbe/platform/grpc/completion_queue.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_completion_executor.hpp>
#include <asio/prefer.hpp>

#include "zorbe/platform/grpc/logging.h"

namespace zorbe::platform {
namespace {

// How long after the last caller loop's call the queue's thread goes back to
// watching the connections.
constexpr std::chrono::milliseconds kCallerGrace(50);

// How often a caller loop that has no alarm to be woken by looks for work.
constexpr std::chrono::milliseconds kUnwakeablePoll(5);

// One outstanding gRPC operation: owns the handler until gRPC delivers the
// tag, and until its executor has run it.
class Tag final : public detail::QueuedCompletion {
 public:
  explicit Tag(asio::any_completion_handler<void(bool)> handler) : handler_(std::move(handler)) {}

  // Hands `ok` to the handler on its own executor; the tag frees itself
  // once the handler has run or been dropped. On the queue's own thread
  // the executor queues it; on a GrpcCallerLoop's thread the handler runs
  // at once. The hand-over never fails for want of memory (hand_over).
  void complete(bool ok) noexcept {
    ok_ = ok;
    detail::hand_over<false>(asio::get_associated_executor(handler_), *this);
  }

 private:
  ~Tag() = default;

  void run() override {
    auto handler = std::move(handler_);
    const bool ok = ok_;
    delete this;
    std::move(handler)(ok);
  }
  void drop() noexcept override { delete this; }

  asio::any_completion_handler<void(bool)> handler_;
  bool ok_ = false;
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
  route_grpc_logging();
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
      for (;;) {
        if (stopping_ || outstanding_ > 0) break;
        if (caller_calls_ == 0) {
          auto resume = last_caller_call_ + kCallerGrace;
          if (std::chrono::steady_clock::now() >= resume) {
            idle_polling_ = true;
            break;
          }
          idle_cv_.wait_until(lock, resume);
        } else {
          idle_cv_.wait(lock);
        }
      }
    }
    bool got = queue_.Next(&tag, &ok);
    {
      std::lock_guard lock(idle_lock_);
      idle_polling_ = false;
      if (got && tag == &kick_) {
        kick_set_ = false;
        continue;
      }
      if (got) --outstanding_;
    }
    if (!got) break;
    static_cast<Tag*>(tag)->complete(ok);
  }
}

void GrpcCompletionQueue::caller_call_started() {
  std::lock_guard lock(idle_lock_);
  ++caller_calls_;
  if (idle_polling_ && !kick_set_ && !stopping_) {
    kick_set_ = true;
    kick_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &kick_);
  }
}

void GrpcCompletionQueue::caller_call_finished() {
  {
    std::lock_guard lock(idle_lock_);
    --caller_calls_;
    last_caller_call_ = std::chrono::steady_clock::now();
    if (caller_calls_ > 0) return;
  }
  idle_cv_.notify_one();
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
      {
        // Before the queue shuts down: no kick is set after that.
        std::lock_guard idle(idle_lock_);
        stopping_ = true;
      }
      queue_.Shutdown();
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
  const bool cancellable = slot.is_connected() && cancel;
  if (cancellable) slot.template emplace<CancelHandler>(CancelHandler{cancel});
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
  // Refused. The handler may run at once, on this thread, and hand its result
  // to a waiting thread before this returns; the functions may own the call's
  // state, which must not outlive that result.
  if (cancellable) slot.clear();
  start = nullptr;
  cancel = nullptr;
  tag->complete(false);
}

GrpcCallerLoop::GrpcCallerLoop(const asio::any_io_executor& services) : CallerLoop(services) {}

GrpcCallerLoop::~GrpcCallerLoop() {
  // No wake-up may reach the alarm or the queue from now on.
  end();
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
  if (!alarm_) {
    try {
      alarm_.emplace();
    } catch (const std::bad_alloc&) {
    }
  }
  const bool wakeable = alarm_.has_value();
  lock.unlock();
  void* tag = nullptr;
  bool ok = false;
  bool got = false;
  if (wakeable) {
    got = queue_.Next(&tag, &ok);
  } else {
    got = queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kUnwakeablePoll) ==
          ::grpc::CompletionQueue::GOT_EVENT;
  }
  if (got && tag != &alarm_) static_cast<Tag*>(tag)->complete(ok);
  lock.lock();
  if (got && tag == &alarm_) alarm_set_ = false;
}

void GrpcCallerLoop::wake() {
  // Without an alarm the waiting thread looks again on its own.
  if (alarm_set_ || closed_ || !alarm_) return;
  alarm_set_ = true;
  alarm_->Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &alarm_);
}

}  // namespace zorbe::platform
