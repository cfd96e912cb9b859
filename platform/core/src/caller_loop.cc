#include "zorbe/platform/caller_loop.h"

#include <asio/query.hpp>

namespace zorbe::platform {
namespace {

// The loop whose run() is active on this thread.
thread_local CallerLoop* tls_loop = nullptr;

}  // namespace

CallerLoop::CallerLoop(const asio::any_io_executor& services, CallerLoop* calling)
    : services_(&asio::query(services, asio::execution::context)),
      calling_(calling != nullptr ? &calling->calling_loop() : nullptr) {}

CallerLoop::~CallerLoop() {
  // Handlers still queued are dropped unrun. Dropping one may post another
  // (a coroutine's frame is unwound through its executor), which is dropped
  // in turn.
  for (;;) {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
    }
    if (batch.empty()) return;
  }
}

bool CallerLoop::running_in_this_thread() const noexcept { return tls_loop == this; }

CallerLoop* CallerLoop::current() noexcept { return tls_loop; }

CallerLoop::Scope::Scope(CallerLoop* loop) : previous_(tls_loop) { tls_loop = loop; }

CallerLoop::Scope::~Scope() { tls_loop = previous_; }

CallerLoop::Completion::~Completion() {
  if (loop_ == nullptr) return;
  if (slot_) slot_->finish_error(PlatformError{ErrorKind::kShutdown, "task dropped by runtime shutdown", nullptr});
  loop_->finished();
}

void CallerLoop::Completion::operator()(std::exception_ptr e) {
  auto slot = std::move(slot_);
  if (e) slot->finish_error(PlatformError::from_exception(e, false));
  // Without an exception the task stored its value before completing.
  std::exchange(loop_, nullptr)->finished();
}

void CallerLoop::post(std::move_only_function<void()> f) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(f));
  // The loop's own thread posts only from inside wait(), which returns to
  // the queue anyway.
  if (waiting_ && !running_in_this_thread()) wake();
}

void CallerLoop::finished() {
  std::lock_guard lock(mu_);
  done_ = true;
  if (waiting_ && !running_in_this_thread()) wake();
}

void CallerLoop::drive() {
  std::vector<std::move_only_function<void()>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      batch.swap(queue_);
      lock.unlock();
      for (auto& f : batch) run_handler(f);
      batch.clear();  // captured state goes outside the lock
      lock.lock();
      continue;
    }
    if (done_) {
      done_ = false;  // ready for another run
      return;
    }
    waiting_ = true;
    wait(lock);
    waiting_ = false;
  }
}

void CallerLoop::wait(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

void CallerLoop::wake() {
  woken_ = true;
  cv_.notify_one();
}

}  // namespace zorbe::platform
