#include "zorbe/platform/caller_loop.h"

#include <asio/query.hpp>

namespace zorbe::platform {
namespace {

// The loop whose run() is active on this thread, and its inbox.
thread_local CallerLoop* tls_loop = nullptr;
thread_local const void* tls_inbox = nullptr;

}  // namespace

CallerLoop::CallerLoop(const asio::any_io_executor& services, CallerLoop* calling)
    : inbox_(std::make_shared<Inbox>(this, &asio::query(services, asio::execution::context))),
      calling_(calling != nullptr ? &calling->calling_loop() : nullptr) {}

CallerLoop::~CallerLoop() { end(); }

void CallerLoop::end() noexcept {
  std::vector<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->loop.store(nullptr, std::memory_order_release);
    dropped.swap(inbox_->queue);
  }
  // Handlers still queued are dropped unrun, outside the lock: dropping one
  // may hand over another (a coroutine's frame is unwound through its
  // executor), which is dropped where it is handed over.
}

bool CallerLoop::Inbox::runs_here() const noexcept { return tls_inbox == this; }

CallerLoop* CallerLoop::current() noexcept { return tls_loop; }

CallerLoop::Scope::Scope(CallerLoop* loop) : previous_(tls_loop) {
  tls_loop = loop;
  tls_inbox = loop->inbox_.get();
}

CallerLoop::Scope::~Scope() {
  tls_loop = previous_;
  tls_inbox = previous_ != nullptr ? previous_->inbox_.get() : nullptr;
}

CallerLoop::Completion::~Completion() {
  if (!inbox_) return;
  if (slot_) slot_->finish_error(PlatformError{ErrorKind::kShutdown, "task dropped by runtime shutdown", nullptr});
  finished(*inbox_);
}

void CallerLoop::Completion::operator()(std::exception_ptr e) {
  auto slot = std::move(slot_);
  if (e) slot->finish_error(PlatformError::from_exception(e, false));
  // Without an exception the task stored its value before completing.
  finished(*std::exchange(inbox_, nullptr));
}

void CallerLoop::Inbox::post(std::move_only_function<void()> f) {
  std::unique_lock lock(mu);
  CallerLoop* owner = loop.load(std::memory_order_relaxed);
  if (owner == nullptr) {
    // Ended: `f` is dropped where it was handed over, outside the lock.
    lock.unlock();
    return;
  }
  queue.push_back(std::move(f));
  // The loop's own thread posts only from inside wait(), which returns to
  // the queue anyway.
  if (waiting && !runs_here()) owner->wake();
}

void CallerLoop::finished(Inbox& inbox) {
  std::lock_guard lock(inbox.mu);
  inbox.done = true;
  CallerLoop* owner = inbox.loop.load(std::memory_order_relaxed);
  if (owner != nullptr && inbox.waiting && !inbox.runs_here()) owner->wake();
}

void CallerLoop::drive() {
  Inbox& inbox = *inbox_;
  std::vector<std::move_only_function<void()>> batch;
  std::unique_lock lock(inbox.mu);
  for (;;) {
    if (!inbox.queue.empty()) {
      batch.swap(inbox.queue);
      lock.unlock();
      for (auto& f : batch) run_handler(f);
      batch.clear();  // captured state goes outside the lock
      lock.lock();
      continue;
    }
    if (inbox.done) {
      inbox.done = false;  // ready for another run
      return;
    }
    inbox.waiting = true;
    wait(lock);
    inbox.waiting = false;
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
