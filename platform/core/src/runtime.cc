#include "zorbe/platform/runtime.h"

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/caller_loop.h"
#include "zorbe/platform/parallelism.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <system_error>
#include <tuple>

#include <asio/as_tuple.hpp>
#include <asio/dispatch.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zorbe::platform {
namespace {

// The runtime whose worker or blocking thread this is.
thread_local Runtime* tls_runtime = nullptr;
thread_local bool tls_is_worker = false;

PlatformError shutdown_error() { return PlatformError::of(ErrorKind::kShutdown, "runtime is shutting down"); }

// Marks a runtime's io_context, so that a caller loop over one of its
// executors leads back to the runtime.
class RuntimeMark : public asio::execution_context::service {
 public:
  using key_type = RuntimeMark;
  static inline asio::execution_context::id id;

  explicit RuntimeMark(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  Runtime* runtime() const { return runtime_.load(); }
  void set(Runtime* runtime) { runtime_.store(runtime); }

 private:
  std::atomic<Runtime*> runtime_{nullptr};
};

}  // namespace

namespace detail {

bool TaskSlotBase::publish(const std::function<void()>& store) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    store();
    done_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : waiters) w->wake({});
  return true;
}

bool TaskSlotBase::finish_error(PlatformError e) {
  return publish([&] { error_.emplace(std::move(e)); });
}

bool TaskSlotBase::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void TaskSlotBase::wait_blocking() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

void TaskSlotBase::park(std::shared_ptr<Waiter> w) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      waiters_.push_back(std::move(w));
      return;
    }
  }
  w->wake({});
}

asio::awaitable<void> TaskSlotBase::wait_async() {
  auto self = shared_from_this();
  auto [ec] = co_await async_park(
      asio::as_tuple(asio::use_awaitable), [self](std::shared_ptr<Waiter> w) { self->park(std::move(w)); },
      [self](const std::shared_ptr<Waiter>& w) {
        {
          std::lock_guard lock(self->mu_);
          std::erase(self->waiters_, w);
        }
        w->wake(asio::error::operation_aborted);
      });
  throw_if_park_failed(ec);
  if (ec) throw std::system_error(ec);
}

asio::awaitable<void> TaskSlotBase::wait_to_end_async() {
  auto self = shared_from_this();
  // Only the outcome ends the wait: a cancellation already noted must not
  // end it before it starts either.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // Nor does a wait that could not be made for want of memory: it is tried
  // again after a pause (and the task's setting above is restored below
  // whatever happens).
  for (unsigned short_of_memory = 0;; ++short_of_memory) {
    std::error_code ec;
    try {
      ec = std::get<0>(co_await async_park(
          asio::as_tuple(asio::use_awaitable), [self](std::shared_ptr<Waiter> w) { self->park(std::move(w)); },
          [](const std::shared_ptr<Waiter>&) {}));
    } catch (const std::bad_alloc&) {
      ec = park_failed();
    }
    if (ec != park_failed()) break;
    wait_for_memory(short_of_memory);
  }
  co_await asio::this_coro::throw_if_cancelled(throwing);
}

void TaskSlotBase::set_strand(asio::any_io_executor strand) {
  std::lock_guard lock(mu_);
  strand_ = std::move(strand);
}

void TaskSlotBase::release_strand() {
  asio::any_io_executor strand;
  std::lock_guard lock(mu_);
  strand.swap(strand_);
}

void TaskSlotBase::request_abort() {
  abort_requested_.store(true);
  auto self = shared_from_this();
  // Posted under the lock: the runtime's shut-down releases the strand
  // under the same lock, so the strand is never used after its context.
  std::lock_guard lock(mu_);
  if (!strand_) return;
  // The signal belongs to the task's strand. Once the task is done its
  // cancellation handlers may refer to destroyed operations, so emit only
  // while it still runs.
  asio::post(strand_, [self] {
    if (!self->done()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (const auto* s = ex.target<IoStrand>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<AnyStrand>()) return task_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

TaskCompletion::~TaskCompletion() {
  if (!slot_) return;
  slot_->finish_error(PlatformError::of(ErrorKind::kShutdown, "task dropped by runtime shutdown"));
  slot_->release_strand();
}

void TaskCompletion::operator()(std::exception_ptr e) {
  auto slot = std::move(slot_);
  slot->release_strand();
  if (e) slot->finish_error(PlatformError::from_exception(e, slot->abort_requested()));
  // Without an exception the task stored its value before completing.
}

// Grows on demand up to a maximum; idle threads exit after a while.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, std::size_t max_threads, Duration keep_alive);
  ~BlockingPool();
  // False once shut down; the job is destroyed then.
  bool submit(std::move_only_function<void()> job);
  // Drops queued jobs, waits for running ones and joins every thread.
  void shutdown();

 private:
  void thread_main();

  Runtime* owner_;
  std::size_t max_threads_;
  Duration keep_alive_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::vector<std::move_only_function<void()>> queue_;  // FIFO, front at index head_
  std::size_t head_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> finished_;  // exited threads waiting to be joined
  std::vector<std::thread::id> exited_ids_;
  std::vector<std::thread> all_;
};


BlockingPool::BlockingPool(Runtime* owner, std::size_t max_threads, Duration keep_alive)
    : owner_(owner), max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;  // `job` is destroyed by the caller's frame
    // Moved, not swapped: finished_ keeps its room (see thread_main).
    to_join.reserve(finished_.size());
    queue_.push_back(std::move(job));
    std::move(finished_.begin(), finished_.end(), std::back_inserter(to_join));
    finished_.clear();
    // Each idle thread takes one job once it wakes; the jobs queued beyond
    // them get threads of their own rather than waiting for a running job
    // to end, as jobs submitted together would all do behind one idle
    // thread.
    if (idle_ > 0) cv_.notify_one();
    if (queue_.size() - head_ > idle_ && threads_ < max_threads_) {
      // A failure to start a thread (no thread, or no memory for one)
      // leaves the job queued for a running one; with no thread at all it
      // would never run, so report it.
      try {
        // Room for every thread to hand itself over when it exits, where
        // it must not run out of memory.
        finished_.reserve(finished_.size() + all_.size() + 1);
        all_.reserve(all_.size() + 1);
        all_.emplace_back([this] { thread_main(); });
        ++threads_;
      } catch (const std::exception&) {
        if (threads_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  for (auto& t : to_join) t.join();
  return true;
}

void BlockingPool::thread_main() {
  tls_runtime = owner_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (head_ < queue_.size()) {
      auto job = std::move(queue_[head_]);
      ++head_;
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      lock.unlock();
      job();
      job = nullptr;  // destroy captured state outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_.to_chrono(),
                             [&] { return stopping_ || head_ < queue_.size(); });
    --idle_;
    if (!woke) break;  // idle too long
  }
  // Hand this thread to the others for joining; submit() made the room.
  --threads_;
  auto id = std::this_thread::get_id();
  for (auto it = all_.begin(); it != all_.end(); ++it) {
    if (it->get_id() == id) {
      finished_.push_back(std::move(*it));
      all_.erase(it);
      break;
    }
  }
  exited_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::vector<std::move_only_function<void()>> dropped;
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // The jobs before head_ were taken already and are empty.
    dropped.swap(queue_);
    head_ = 0;
    cv_.notify_all();
    exited_cv_.wait(lock, [&] { return threads_ == 0; });
    to_join.swap(finished_);
  }
  dropped.clear();  // records kShutdown on each dropped job's task
  for (auto& t : to_join) t.join();
}

}  // namespace detail

struct Runtime::Core {
  std::unique_ptr<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<detail::BlockingPool> pool;
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable block_on_cv;
  bool closed = false;
  std::vector<std::shared_ptr<detail::TaskSlotBase>> block_on_slots;

  static void worker_main(Runtime* owner, asio::io_context* ctx) {
    tls_runtime = owner;
    tls_is_worker = true;
    for (;;) {
      try {
        ctx->run();
        break;
      } catch (...) {
        // A plain handler threw; tasks never get here (their exceptions end
        // in their own completion). Keep the worker serving the others.
      }
    }
  }

  void shutdown() {
    // 1. Wake block_on callers and wait until they have left the runtime.
    std::vector<std::shared_ptr<detail::TaskSlotBase>> waiting;
    {
      std::lock_guard lock(mu);
      closed = true;
      waiting = block_on_slots;
    }
    for (auto& slot : waiting) slot->finish_error(shutdown_error());
    {
      std::unique_lock lock(mu);
      block_on_cv.wait(lock, [&] { return block_on_slots.empty(); });
    }
    // 2. Stop the workers; nothing runs on the context after this.
    work.reset();
    ctx->stop();
    for (auto& t : workers) t.join();
    workers.clear();
    // 3. Let running blocking functions finish; drop the queued ones.
    pool->shutdown();
    // 4. Destroy every pending task while the context still exists.
    ctx.reset();
  }
};

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<Core>()) {
  std::size_t n = options.worker_threads == 0 ? default_worker_threads() : options.worker_threads;
  Core& core = *core_;
  core.ctx = std::make_unique<asio::io_context>();
  asio::use_service<RuntimeMark>(*core.ctx).set(this);
  core.work.emplace(core.ctx->get_executor());
  core.pool = std::make_unique<detail::BlockingPool>(this, options.max_blocking_threads, options.blocking_keep_alive);
  try {
    core.workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) core.workers.emplace_back(&Core::worker_main, this, core.ctx.get());
  } catch (...) {
    core.work.reset();
    core.ctx->stop();
    for (auto& t : core.workers) t.join();
    core.workers.clear();
    throw;
  }
  worker_count_ = n;
}

std::expected<std::unique_ptr<Runtime>, PlatformError> Runtime::create(RuntimeOptions options) {
  try {
    return std::make_unique<Runtime>(options);
  } catch (const std::exception& e) {
    return std::unexpected(PlatformError{ErrorKind::kSpawnFailed, e.what(), nullptr});
  }
}

Runtime::~Runtime() {
  // The context may outlive this object (see below).
  asio::use_service<RuntimeMark>(*core_->ctx).set(nullptr);
  if (tls_runtime != this) {
    core_->shutdown();
    return;
  }
  // Called from a worker or blocking thread of this runtime, which cannot
  // join itself. New block_on calls fail from now on; the rest of the
  // shut-down runs on a helper thread that joins this one after the
  // current task step returns.
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
  }
  try {
    std::thread([core = core_] { core->shutdown(); }).detach();
  } catch (const std::system_error&) {
    // No thread for the shut-down: stop the workers and leave the rest in
    // place; leaking is the only safe outcome here.
    core_->work.reset();
    core_->ctx->stop();
    new std::shared_ptr<Core>(core_);  // intentionally leaked
  }
}

asio::any_io_executor Runtime::executor() const { return core_->ctx->get_executor(); }

asio::io_context& Runtime::context() const { return *core_->ctx; }

bool Runtime::submit_blocking(std::move_only_function<void()> job) { return core_->pool->submit(std::move(job)); }

std::size_t Runtime::default_worker_threads() {
  std::size_t n = available_parallelism();
  return n == 0 ? 1 : n;
}

Runtime* Runtime::current() {
  if (tls_runtime != nullptr) return tls_runtime;
  CallerLoop* loop = CallerLoop::current();
  if (loop == nullptr || !asio::has_service<RuntimeMark>(loop->services())) return nullptr;
  return asio::use_service<RuntimeMark>(loop->services()).runtime();
}

bool Runtime::is_worker_thread() const { return tls_is_worker && tls_runtime == this; }

std::shared_ptr<Runtime::Core> Runtime::enter_block_on(const std::shared_ptr<detail::TaskSlotBase>& slot) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return nullptr;
    core_->block_on_slots.push_back(slot);
    core = core_;
  }
  // Buffers the operation frees are kept for its next ones (bytes.h).
  detail::begin_page_cache_use();
  return core;
}

void Runtime::leave_block_on(Core& core, detail::TaskSlotBase* slot) {
  detail::end_page_cache_use();
  std::lock_guard lock(core.mu);
  std::erase_if(core.block_on_slots, [&](const auto& s) { return s.get() == slot; });
  if (core.closed) core.block_on_cv.notify_all();
}

asio::awaitable<void> sleep(Duration d) { co_await sleep_until(d.deadline()); }

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  Runtime* runtime = nullptr;
  if (executor.target<CallerLoop::Executor>() != nullptr) {
    asio::execution_context& services = asio::query(executor, asio::execution::context);
    if (asio::has_service<RuntimeMark>(services)) runtime = asio::use_service<RuntimeMark>(services).runtime();
  }
  if (runtime == nullptr) {
    asio::steady_timer timer(executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  // On a caller loop the timer fires on the context's own thread, which
  // hands the wake-up to the loop as a parked waiter: that hand-over never
  // fails for want of memory, where one of the awaiting handler through
  // the loop's executor could, and take the operation with it.
  asio::steady_timer timer(runtime->executor(), deadline);
  auto [ec] = co_await detail::async_park(
      asio::as_tuple(asio::use_awaitable),
      [&timer](std::shared_ptr<detail::Waiter> w) {
        timer.async_wait([w = std::move(w)](std::error_code fired) { w->wake(fired); });
      },
      // The timer's handler wakes the waiter with operation_aborted.
      [&timer](const std::shared_ptr<detail::Waiter>&) { timer.cancel(); });
  detail::throw_if_park_failed(ec);
  if (ec) throw std::system_error(ec);
}

namespace detail {

asio::awaitable<void> deadline_branch(std::chrono::steady_clock::time_point deadline,
                                      std::shared_ptr<std::atomic<int>> race) {
  auto executor = co_await asio::this_coro::executor;
  // On a caller loop a timer's completion crosses from the runtime's
  // threads and may arrive only after the operation has finished, which
  // would turn a deadline already past into none; such a deadline is
  // observed at the loop's next turn instead. On the runtime the timer
  // stays, even for a past deadline: its round trip gives an operation
  // that is about to finish the turns it needs to win.
  if (executor.target<CallerLoop::Executor>() == nullptr || deadline > std::chrono::steady_clock::now()) {
    co_await sleep_until(deadline);
  }
  // Give a completion that was queued by the time the timer fired the
  // chance to run first: the operation wins a tie with its deadline.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  int none = 0;
  race->compare_exchange_strong(none, 2);
}

}  // namespace detail
}  // namespace zorbe::platform
