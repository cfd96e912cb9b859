#include "zorbe/platform/caller_loop.h"

#include <asio/query.hpp>

#include <algorithm>
#include <array>
#include <new>
#include <exception>
#include <thread>

namespace zorbe::platform {
namespace {

// The loop whose run() is active on this thread, and its inbox.
thread_local CallerLoop* tls_loop = nullptr;
thread_local const void* tls_inbox = nullptr;
thread_local detail::HandOverAttempt* tls_hand_over = nullptr;

std::atomic<std::uint64_t> hand_over_ids{0};

// Names the caller loops' entries in Asio's per-thread records; no
// execution context of Asio's looks for it.
asio::detail::thread_context asio_key;

// Blocks a caller loop's thread keeps for the hand-overs that must not
// fail (see Scope), each large enough for any of them.
constexpr std::size_t kReadyHandOvers = 8;
constexpr std::size_t kReadyHandOverSize = 512;

}  // namespace

namespace detail {

HandOverAttempt*& current_hand_over() noexcept { return tls_hand_over; }

bool handing_over() noexcept { return tls_hand_over != nullptr && tls_hand_over->handing; }

std::uint64_t next_hand_over_id() noexcept { return hand_over_ids.fetch_add(1, std::memory_order_relaxed) + 1; }

void wait_for_memory(unsigned attempt) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 7u)));
}

}  // namespace detail

CallerLoop::CallerLoop(const asio::any_io_executor& services, CallerLoop* calling)
    : inbox_(std::make_shared<Inbox>(this, &asio::query(services, asio::execution::context))),
      calling_(calling != nullptr ? &calling->calling_loop() : nullptr) {}

CallerLoop::~CallerLoop() { end(); }

void CallerLoop::end() noexcept {
  std::vector<std::move_only_function<void()>> dropped;
  detail::QueuedCompletion* overflow = nullptr;
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->loop.store(nullptr, std::memory_order_release);
    dropped.swap(inbox_->queue);
    overflow = std::exchange(inbox_->overflow_head, nullptr);
    inbox_->overflow_tail = nullptr;
  }
  // Threads waiting for a slot drop their work now.
  inbox_->spare_freed.notify_all();
  // Handlers still queued are dropped unrun, outside the lock: dropping one
  // may hand over another (a coroutine's frame is unwound through its
  // executor), which is dropped where it is handed over.
  dropped.clear();
  while (overflow != nullptr) {
    detail::QueuedCompletion* next = std::exchange(overflow->next_queued_, nullptr);
    overflow->drop();
    overflow = next;
  }
}

void CallerLoop::Spare::run() {
  std::move_only_function<void()> handler = std::move(f);
  f = nullptr;
  handler();
}

void CallerLoop::Spare::drop() noexcept {
  // The slot is not used again once the loop has ended.
  std::move_only_function<void()> dropped = std::move(f);
  f = nullptr;
}

bool CallerLoop::Inbox::runs_here() const noexcept { return tls_inbox == this; }

CallerLoop* CallerLoop::current() noexcept { return tls_loop; }

CallerLoop::Scope::Scope(CallerLoop* loop) : previous_(tls_loop), thread_(&asio_key, thread_info_) {
  tls_loop = loop;
  tls_inbox = loop->inbox_.get();
  // A coroutine dropped because an operation could not start for want of
  // memory is unwound by a hand-over that Asio makes from a destructor,
  // where failing to allocate ends the process: the loop's thread keeps
  // blocks ready for such hand-overs, made while memory is there. Fewer
  // when it is not: the run goes on without them.
  using Tag = asio::detail::thread_info_base::executor_function_tag;
  std::array<void*, kReadyHandOvers> ready{};
  for (void*& block : ready) {
    try {
      block = asio::detail::thread_info_base::allocate(Tag(), &thread_info_, kReadyHandOverSize);
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  for (void* block : ready) {
    if (block != nullptr) asio::detail::thread_info_base::deallocate(Tag(), &thread_info_, block, kReadyHandOverSize);
  }
}

CallerLoop::Scope::~Scope() {
  tls_loop = previous_;
  tls_inbox = previous_ != nullptr ? previous_->inbox_.get() : nullptr;
}

CallerLoop::Completion::~Completion() {
  if (!inbox_) return;
  if (slot_ && std::uncaught_exceptions() > 0 && inbox_->runs_here()) {
    // Dropped by the exception of a handler (one that could not hand this
    // completion on, for want of memory): drive() records that exception
    // as the outcome once run_handler has caught it.
    std::lock_guard lock(inbox_->mu);
    inbox_->dropped = std::move(slot_);
    return;
  }
  if (slot_) {
    std::exception_ptr lost;
    {
      std::lock_guard lock(inbox_->mu);
      lost = std::exchange(inbox_->lost, nullptr);
    }
    slot_->finish_error(lost ? PlatformError::from_exception(lost, false)
                             : PlatformError::of(ErrorKind::kShutdown, "task dropped by runtime shutdown"));
  }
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
  if (overflow_head == nullptr) {
    try {
      alloc_fault_point(AllocFault::kLoopQueue);
      queue.push_back(std::move(f));
      // The loop's own thread posts only from inside wait(), which returns
      // to the queue anyway.
      if (waiting && !runs_here()) owner->wake();
      return;
    } catch (const std::bad_alloc&) {
      // `f` is untouched: it waits in a slot instead.
    }
  }
  // A hand-over queues its completion as it is, without a slot.
  if (detail::handing_over()) throw std::bad_alloc();
  for (;;) {
    auto spare = std::find_if(spares.begin(), spares.end(), [](const Spare& s) { return !s.taken; });
    if (spare != spares.end()) {
      spare->taken = true;
      spare->f = std::move(f);
      overflow(*spare);
      return;
    }
    // The loop's own thread cannot wait for itself.
    if (runs_here()) throw std::bad_alloc();
    spare_freed.wait(lock);
    if (loop.load(std::memory_order_relaxed) == nullptr) {
      lock.unlock();
      return;  // ended meanwhile: `f` is dropped here
    }
  }
}

bool CallerLoop::Inbox::queue_unwrapped(detail::QueuedCompletion& item) noexcept {
  std::lock_guard lock(mu);
  if (loop.load(std::memory_order_relaxed) == nullptr) return false;
  overflow(item);
  return true;
}

void CallerLoop::Inbox::overflow(detail::QueuedCompletion& item) noexcept {
  item.next_queued_ = nullptr;
  if (overflow_tail != nullptr) {
    overflow_tail->next_queued_ = &item;
  } else {
    overflow_head = &item;
  }
  overflow_tail = &item;
  CallerLoop* owner = loop.load(std::memory_order_relaxed);
  if (owner != nullptr && waiting && !runs_here()) owner->wake();
}

void CallerLoop::finished(Inbox& inbox) {
  std::lock_guard lock(inbox.mu);
  inbox.done = true;
  CallerLoop* owner = inbox.loop.load(std::memory_order_relaxed);
  if (owner != nullptr && inbox.waiting && !inbox.runs_here()) owner->wake();
}

void CallerLoop::forget_lost() noexcept {
  std::lock_guard lock(inbox_->mu);
  inbox_->lost = nullptr;
  inbox_->dropped = nullptr;
}

void CallerLoop::drive() {
  Inbox& inbox = *inbox_;
  std::vector<std::move_only_function<void()>> batch;
  std::unique_lock lock(inbox.mu);
  for (;;) {
    if (!inbox.queue.empty()) {
      batch.swap(inbox.queue);
      lock.unlock();
      for (auto& f : batch) run_handler(inbox, f);
      batch.clear();  // captured state goes outside the lock
      lock.lock();
      continue;
    }
    if (inbox.overflow_head != nullptr) {
      // After the queue's work: everything here came later.
      detail::QueuedCompletion* item = std::exchange(inbox.overflow_head, nullptr);
      inbox.overflow_tail = nullptr;
      lock.unlock();
      while (item != nullptr) {
        detail::QueuedCompletion* next = std::exchange(item->next_queued_, nullptr);
        auto spare = std::find_if(inbox.spares.begin(), inbox.spares.end(),
                                  [item](const Spare& s) { return &s == item; });
        run_handler(inbox, [item] { item->run(); });
        if (spare != inbox.spares.end()) {
          // Free for the next work at once, also for what this one handed over.
          {
            std::lock_guard relock(inbox.mu);
            spare->taken = false;
          }
          inbox.spare_freed.notify_all();
        }
        item = next;
      }
      lock.lock();
      continue;
    }
    if (inbox.dropped) {
      auto slot = std::move(inbox.dropped);
      std::exception_ptr lost = std::exchange(inbox.lost, nullptr);
      lock.unlock();
      slot->finish_error(lost ? PlatformError::from_exception(lost, false)
                              : PlatformError::of(ErrorKind::kShutdown, "task dropped by runtime shutdown"));
      lock.lock();
      inbox.done = true;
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
