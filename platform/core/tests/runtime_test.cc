/*
 * Exercises the coroutine runtime from start to shutdown: blocking on a coroutine, spawning,
 * joining and aborting tasks, timeouts, select, and jobs on blocking threads. Most tests build a
 * small Runtime, drive a coroutine through block_on and inspect the result. Where an operation
 * reports its own failure, results are nested: the outer expected tells whether the blocked-on
 * coroutine completed, the inner one how the joined task, timed operation or blocking job ended.
 * Shared atomic flags and counters show whether code ran that should have been cancelled. The
 * later tests cover destruction of the runtime and the number of threads it leaves.
 */
#include "zorbe/platform/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "zorbe/testing/fake_process.h"

namespace zorbe::platform {
namespace {

using testing::thread_count;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The short sleep makes the result arrive through a timer, so callers are tested with an operation
// that doesn't finish on the spot.
asio::awaitable<int> add_later(int a, int b) {
  co_await sleep(Duration::from_millis(1));
  co_return a + b;
}

asio::awaitable<int> throws_runtime_error() {
  co_await sleep(Duration::zero());
  throw std::runtime_error("boom");
}

// Yields to the executor `n` times, then returns `v`.
asio::awaitable<int> after_yields(int n, int v) {
  // Each round queues the rest of the coroutine behind whatever the executor already holds.
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v;
}

// Having no default constructor, it shows that a result can be carried without first creating an
// empty one.
struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};

TEST(RuntimeTest, BlockOnReturnsValues) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(rt.worker_threads(), 2u);
  EXPECT_EQ(rt.block_on(add_later(2, 3)), 5);

  auto void_result = rt.block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(void_result.has_value());

  auto move_only = rt.block_on([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_TRUE(move_only.has_value());
  // The first star opens the expected, the second the unique_ptr.
  EXPECT_EQ(**move_only, 7);

  auto no_default = rt.block_on([]() -> asio::awaitable<NoDefault> { co_return NoDefault(4); }());
  ASSERT_TRUE(no_default.has_value());
  EXPECT_EQ(no_default->v, 4);
}

TEST(RuntimeTest, BlockOnPassesEscapedExceptionsBackAsErrors) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto r = rt.block_on(throws_runtime_error());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTaskFailed);
  EXPECT_EQ(r.error().message, "boom");
  ASSERT_TRUE(r.error().exception);
  // The stored exception keeps its original type, so a caller can rethrow and catch it as usual.
  EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);

  // Non-std exceptions too, and the runtime stays usable afterwards.
  auto odd = rt.block_on([]() -> asio::awaitable<void> {
    co_await sleep(Duration::zero());
    throw 42;
  }());
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind, ErrorKind::kTaskFailed);
  EXPECT_EQ(rt.block_on(add_later(1, 1)), 2);
}

TEST(RuntimeTest, BlockOnFromOwnWorkerIsRefused) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on([](Runtime* rt) -> asio::awaitable<ErrorKind> {
    // The only worker is running this very coroutine, so waiting here for another one could never
    // end. The call has to return an error instead.
    auto inner = rt->block_on(add_later(1, 2));
    // An inner call that succeeds is turned into kTaskFailed, which differs from the expected kind
    // and so fails the test.
    co_return inner ? ErrorKind::kTaskFailed : inner.error().kind;
  }(&rt));
  EXPECT_EQ(r, ErrorKind::kWrongThread);
}

TEST(RuntimeTest, BlockOnFromManyThreadsAtOnce) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  constexpr int kThreads = 8;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&rt, i] {
      int sum = 0;
      // A failed call adds -100000, which puts the sum far off the expected value instead of being
      // lost.
      for (int j = 0; j < 50; ++j) sum += rt.block_on(add_later(i, j)).value_or(-100000);
      return sum;
    }));
  }
  // The sum of i + j for j from 0 to 49 is 50 * i + 1225, so thread 3 must get 1375. A result
  // delivered to the wrong caller would change it.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].get(), 50 * i + 49 * 50 / 2);
}

TEST(RuntimeTest, SpawnAndJoin) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto handle = rt.spawn(add_later(20, 22));
  auto r = rt.block_on(handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(handle.is_finished());
  // The outcome is taken once.
  auto again = rt.block_on(handle.join());
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(again->has_value());
  EXPECT_EQ(again->error().kind, ErrorKind::kJoined);
}

// A task spawned from inside another runs in parallel with it, not
// serialised behind the spawner's strand.
TEST(RuntimeTest, TasksSpawnedFromTasksRunInParallel) {
  // Two workers are needed: the parent keeps one busy while the child runs on the other.
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto r = rt.block_on([]() -> asio::awaitable<bool> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto child = spawn(co_await asio::this_coro::executor, [](auto flag) -> asio::awaitable<void> {
      co_await sleep(Duration::from_millis(1));
      flag->store(true);
    }(flag));
    // Hold this task's thread without suspending; the child must still run.
    auto until = Clock::now() + 2s;
    while (!flag->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    // Read before the join, because the join lets the child finish in any case and would hide that
    // it had to wait.
    bool ran_meanwhile = flag->load();
    co_await child.join();
    co_return ran_meanwhile;
  }());
  EXPECT_EQ(r, true);
}

TEST(RuntimeTest, EmptyHandleJoinsWithAnError) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  JoinHandle<int> none;
  EXPECT_FALSE(none.valid());
  // Aborting a handle that has no task must do nothing.
  none.abort();
  auto r = rt.block_on(none.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(RuntimeTest, SpawnedExceptionComesBackThroughJoin) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto handle = rt.spawn(throws_runtime_error());
  auto r = rt.block_on(handle.join());
  // The joining coroutine itself completes normally, so the outer result has a value and the
  // task's failure sits in the inner one.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kTaskFailed);
  EXPECT_EQ(r->error().message, "boom");
}

TEST(RuntimeTest, AbortStopsASleepingTask) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  // The flag is an argument and not a capture. Arguments are copied into the coroutine frame,
  // whereas captures stay in the temporary lambda, which is gone before the task ends.
  auto handle = rt.spawn([](auto flag) -> asio::awaitable<void> {
    co_await sleep(Duration::from_secs(3600));
    flag->store(true);
  }(reached_end));
  // Gives the task time to reach its sleep, so that the abort meets a suspended task. The test
  // below covers one that has not started.
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  handle.abort();
  auto r = rt.block_on(handle.join());
  // Far below the hour the task would sleep, so the join can only return this early if the abort
  // cut the sleep short.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kTaskAborted);
  EXPECT_FALSE(reached_end->load());
}

TEST(RuntimeTest, AbortBeforeTheTaskRuns) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  // Occupy the only worker so the new task cannot start before abort().
  std::promise<void> release;
  // A shared_future can be copied into the blocker's coroutine, and its wait() holds the worker
  // thread itself instead of suspending.
  auto gate = release.get_future().share();
  auto blocker = rt.spawn([](std::shared_future<void> g) -> asio::awaitable<void> {
    g.wait();
    co_return;
  }(gate));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt.spawn([](auto ran) -> asio::awaitable<int> {
    ran->store(true);
    co_return 1;
  }(ran));
  handle.abort();
  // Must come after the abort. Released earlier, the worker could run the new task first and the
  // test would no longer cover an abort before the start.
  release.set_value();
  auto r = rt.block_on(handle.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kTaskAborted);
  EXPECT_FALSE(ran->load());
}

TEST(RuntimeTest, AbortAfterCompletionKeepsTheValue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto handle = rt.spawn(add_later(1, 2));
  while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
  // The task has already finished, so the abort must not replace its stored value 3 with
  // kTaskAborted.
  handle.abort();
  auto r = rt.block_on(handle.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value_or(-1), 3);
}

TEST(RuntimeTest, SleepOfHugeMillisecondCountsReallyWaits) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  // 2^53 ms is about 9.0e21 ns, more than the 9.2e18 that a signed 64-bit nanosecond count can
  // hold. A deadline that wrapped into the past would end the sleep at once, and the timeout would
  // return a value instead of kElapsed.
  for (std::uint64_t ms : {std::uint64_t{1} << 53, std::numeric_limits<std::uint64_t>::max()}) {
    auto start = Clock::now();
    auto r = rt.block_on(timeout(Duration::from_millis(30), sleep(Duration::from_millis(ms))));
    ASSERT_TRUE(r.has_value()) << ms;
    ASSERT_FALSE(r->has_value()) << ms;
    EXPECT_EQ(r->error().kind, ErrorKind::kElapsed) << ms;
    EXPECT_GE(Clock::now() - start, 30ms) << ms;
  }
}

TEST(RuntimeTest, SleepWaitsAtLeastItsDuration) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto start = Clock::now();
  ASSERT_TRUE(rt.block_on(sleep(Duration::from_millis(25))).has_value());
  // Only the lower bound is checked, since a timer may fire late but not early.
  EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(RuntimeTest, TimeoutReturnsTheValueOfAFastOperation) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto r = rt.block_on(timeout(Duration::from_secs(10), add_later(4, 5)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value_or(-1), 9);
}

TEST(RuntimeTest, TimeoutCancelsASlowOperation) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  auto r = rt.block_on(timeout(Duration::from_millis(20), [](auto finished) -> asio::awaitable<int> {
    co_await sleep(Duration::from_secs(3600));
    finished->store(true);
    co_return 1;
  }(finished)));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kElapsed);
  // The line after the sleep must not have run: the timeout cancels the operation and doesn't
  // merely stop waiting for it.
  EXPECT_FALSE(finished->load());
}

// An operation that is complete when the deadline is looked at wins, even
// with a deadline that has already passed.
TEST(RuntimeTest, TimeoutLooksAtTheOperationBeforeTheDeadline) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  // With 0 yields the operation completes without suspending. With 1 or 3 it goes through the
  // executor's queue first and must still win against the expired deadline.
  for (int yields : {0, 1, 3}) {
    auto r = rt.block_on(timeout(Duration::zero(), after_yields(yields, 11)));
    ASSERT_TRUE(r.has_value()) << yields;
    EXPECT_EQ(r->value_or(-1), 11) << yields;
    auto past = rt.block_on(timeout_at(Clock::now() - 1h, after_yields(yields, 12)));
    ASSERT_TRUE(past.has_value()) << yields;
    EXPECT_EQ(past->value_or(-1), 12) << yields;
  }
}

TEST(RuntimeTest, TimeoutPassesExceptionsThrough) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on(timeout(Duration::from_secs(10), throws_runtime_error()));
  // Unlike a join, timeout lets the exception escape, so it shows up in the outer result of
  // block_on.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kTaskFailed);
  EXPECT_EQ(r.error().message, "boom");
}

TEST(RuntimeTest, SelectReturnsTheFirstAndCancelsTheOther) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto loser_finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = [](auto flag) -> asio::awaitable<std::string> {
    co_await sleep(Duration::from_secs(3600));
    flag->store(true);
    co_return "slow";
  };
  auto r = rt.block_on(select(slow(loser_finished), add_later(1, 1)));
  ASSERT_TRUE(r.has_value());
  // The index is the argument's position, not the order of finishing. The slow one is passed first
  // here, so the winner has index 1.
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), 2);
  EXPECT_FALSE(loser_finished->load());

  auto first = rt.block_on(select(add_later(2, 2), slow(loser_finished)));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->index(), 0u);
  EXPECT_EQ(std::get<0>(*first), 4);

  auto with_void = rt.block_on(select(sleep(Duration::from_millis(1)), slow(loser_finished)));
  ASSERT_TRUE(with_void.has_value());
  // A void operation has no value to compare, so the index alone tells that it won.
  EXPECT_EQ(with_void->index(), 0u);
}

TEST(RuntimeTest, SelectPassesTheWinnersExceptionThrough) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto r = rt.block_on(select(throws_runtime_error(), sleep(Duration::from_secs(3600))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "boom");
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkers) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on([](Runtime* rt) -> asio::awaitable<bool> {
    auto on_worker = co_await rt->spawn_blocking([rt] { return rt->is_worker_thread(); });
    // A job that failed counts as true, so the check for false can't pass by accident.
    co_return on_worker.value_or(true);
  }(&rt));
  EXPECT_EQ(r, false);

  auto thrown = rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  // An exception thrown in the job is caught and handed back as the inner error. The awaiting
  // coroutine goes on normally.
  ASSERT_TRUE(thrown.has_value());
  ASSERT_FALSE(thrown->has_value());
  EXPECT_EQ(thrown->error().message, "disk on fire");

  auto done = rt.block_on(spawn_blocking([] {}));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
}

// A blocking job awaited by a task that is cancelled meanwhile has ended by
// the time the task goes on; a task cancelled before it asks starts none.
TEST(RuntimeTest, ABlockingJobEndsBeforeItsCancelledAwaiterGoesOn) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto job = [ended]() -> asio::awaitable<void> {
    // The job takes 150 ms against a deadline of 10 ms, so the cancellation arrives while it is
    // running. The thread can't be interrupted, so the await returns only once the job has ended,
    // and with its normal result.
    auto done = co_await spawn_blocking([ended] {
      std::this_thread::sleep_for(150ms);
      ++*ended;
    });
    EXPECT_TRUE(done);
    co_await sleep(Duration::zero());  // the cancellation is seen here
    ADD_FAILURE() << "went on after its cancellation";
  };
  auto r = rt.block_on([](auto job, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<int> {
    auto first = co_await timeout(Duration::from_millis(10), job());
    EXPECT_FALSE(first);
    // Read right after the timeout returns: it is 1 only if the timeout waited for the running job
    // to end.
    const int after_first = ended->load();
    // Cancelled before it asks: the job is never submitted.
    auto second = co_await timeout(Duration::from_millis(10), [](auto job) -> asio::awaitable<void> {
      // Busy past the deadline, on nothing a cancellation ends.
      co_await asio::this_coro::throw_if_cancelled(false);
      // Stays busy for 50 ms, well past the deadline of 10 ms, so the coroutine is already
      // cancelled when it reaches job().
      const auto until = std::chrono::steady_clock::now() + 50ms;
      while (std::chrono::steady_clock::now() < until) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_await job();
    }(job));
    EXPECT_FALSE(second);
    // Longer than the 150 ms of a job, so one that was started by mistake would have been counted
    // by now.
    co_await sleep(Duration::from_millis(300));
    // Packs both readings into one number. One job ended in time and no second one gives 1 * 10 +
    // 1 = 11, while a second job would give 12.
    co_return after_first * 10 + ended->load();
  }(job, ended));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 11);
}

// A blocking function can itself block on the runtime (a helper thread
// waiting for network work).
TEST(RuntimeTest, BlockingFunctionsMayBlockOnTheRuntime) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on([](Runtime* rt) -> asio::awaitable<int> {
    // The outer task is suspended while it awaits the job, which leaves the single worker free to
    // run add_later. The fallbacks tell failures apart: -1 for the inner block_on, -2 for the job.
    auto v = co_await rt->spawn_blocking([rt] { return rt->block_on(add_later(3, 4)).value_or(-1); });
    co_return v.value_or(-2);
  }(&rt));
  EXPECT_EQ(r, 7);
}

TEST(RuntimeTest, CurrentRuntimeIsVisibleOnlyInside) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  // The runtime exists already, but the test's own thread is not part of it.
  EXPECT_EQ(Runtime::current(), nullptr);
  auto inside = rt.block_on([]() -> asio::awaitable<Runtime*> { co_return Runtime::current(); }());
  EXPECT_EQ(inside, &rt);
}

TEST(RuntimeTest, DestructionDropsPendingTasks) {
  JoinHandle<int> handle;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  struct Marker {
    std::shared_ptr<std::atomic<int>> count;  // moved-from markers count nothing
    explicit Marker(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
    // Moving empties the source pointer, so however often a marker is moved on its way into the
    // coroutine frame, only the last holder counts.
    Marker(Marker&& o) noexcept : count(std::move(o.count)) {}
    ~Marker() {
      if (count) count->fetch_add(1);
    }
  };
  auto start = Clock::now();
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    handle = rt.spawn([](Marker m) -> asio::awaitable<int> {
      co_await sleep(Duration::max());
      co_return m.count ? 1 : 0;
    }(Marker{destroyed}));
    for (int i = 0; i < 5; ++i) {
      // The handles are discarded at once. The markers live in the coroutine frames, so they show
      // when the frames are destroyed.
      rt.spawn([](Marker) -> asio::awaitable<void> { co_await sleep(Duration::from_secs(3600)); }(Marker{destroyed}));
    }
    std::this_thread::sleep_for(10ms);
  }
  // The destructor must not wait for the sleeps to run out.
  EXPECT_LT(Clock::now() - start, 5s);
  // One marker from the kept task and five from the loop. A leaked frame would leave the count
  // below 6.
  EXPECT_EQ(destroyed->load(), 6);
  EXPECT_TRUE(handle.is_finished());
  // The owner of a dropped task may still abort it and cancel its token
  // afterwards (a client released after its runtime): both are harmless.
  handle.abort();
  // The first runtime is gone, so the join needs another one to run on. The handle's outcome has
  // to outlive the runtime that made it.
  Runtime other(RuntimeOptions{.worker_threads = 1});
  auto r = other.block_on(handle.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kShutdown);
}

TEST(RuntimeTest, DestructionWakesBlockOnCallers) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1});
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    // Fetched before the coroutine signals started, so the reset below can't run while rt is still
    // being read here.
    Runtime* r = rt.get();
    return r->block_on([](std::promise<void>* started) -> asio::awaitable<int> {
      started->set_value();
      co_await sleep(Duration::max());
      co_return 0;
    }(&started));
  });
  // Without this wait the runtime could be destroyed before the other thread has entered block_on.
  started.get_future().wait();
  rt.reset();
  auto r = waiter.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::kShutdown);
}

// Polls (bounded) until the process is back to `baseline` threads.
bool threads_return_to(std::size_t baseline) {
  // At least five seconds in total. Polling is needed because threads may still be exiting when
  // the runtime's destructor has returned.
  for (int i = 0; i < 5000; ++i) {
    if (thread_count() <= baseline) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The last owner of a runtime may be one of its own tasks (a client object
// released inside a callback); a thread cannot join itself, yet the
// runtime must neither deadlock nor leave threads behind.
TEST(RuntimeTest, DroppedFromItsOwnTaskOrBlockingThread) {
  if (testing::kThreadCountsSkewed) GTEST_SKIP() << "ThreadSanitizer's own thread skews the counts";
  // Taken before the runtimes below exist, so each of their threads has to be gone at the end.
  std::size_t baseline = thread_count();
  {
    auto rt = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2});
    // The shared_ptr is moved into the task's arguments, so the call to spawn goes through a plain
    // pointer. The task then holds the only owner.
    Runtime* raw = rt.get();
    std::promise<void> done;
    auto finished = done.get_future();
    raw->spawn([](std::shared_ptr<Runtime> rt, std::promise<void>* done) -> asio::awaitable<void> {
      co_await sleep(Duration::from_millis(1));
      // Destroys the runtime on one of its own workers. Only if the destructor returns does the
      // next line signal done, so a deadlock shows as a wait that runs out.
      rt.reset();
      done->set_value();
    }(std::move(rt), &done));
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(threads_return_to(baseline)) << thread_count() << " threads, expected " << baseline;

  {
    auto rt = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 1});
    Runtime* raw = rt.get();
    std::promise<void> done;
    auto finished = done.get_future();
    raw->spawn([](Runtime* raw, std::shared_ptr<Runtime> rt, std::promise<void>* done) -> asio::awaitable<void> {
      // This time the last owner moves on into the job, so the runtime is destroyed on a blocking
      // thread. The lambda has to be mutable to reset its captured pointer.
      co_await raw->spawn_blocking([rt = std::move(rt), done]() mutable {
        rt.reset();
        done->set_value();
      });
    }(raw, std::move(rt), &done));
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  }
  EXPECT_TRUE(threads_return_to(baseline)) << thread_count() << " threads, expected " << baseline;
}

TEST(RuntimeTest, IdleBlockingThreadsExit) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_keep_alive = Duration::from_millis(20)});
  // Taken after construction, so it includes the worker. Only the blocking threads started later
  // have to disappear.
  std::size_t baseline = thread_count();
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(rt.spawn([]() -> asio::awaitable<int> {
      auto v = co_await spawn_blocking([] {
        std::this_thread::sleep_for(20ms);
        return 1;
      });
      co_return v.value_or(0);
    }()));
  }
  int total = 0;
  // The first value() opens the result of block_on, the second that of the join. Either throws if
  // there is an error.
  for (auto& t : tasks) total += rt.block_on(t.join()).value().value();
  EXPECT_EQ(total, 4);
  // The runtime is still alive here, so the threads must have left through the keep-alive of 20 ms
  // and not through shutdown.
  EXPECT_TRUE(threads_return_to(baseline)) << thread_count() << " threads, expected " << baseline;
}

// Jobs submitted together run together, also when an idle thread is left
// from earlier work: each of these waits until all have started.
TEST(RuntimeTest, BlockingJobsSubmittedTogetherRunAtOnce) {
  for (std::size_t idle : {0, 1, 3}) {
    SCOPED_TRACE(idle);
    Runtime rt(RuntimeOptions{.worker_threads = 1});
    if (idle > 0) {
      auto earlier = rt.block_on([](Runtime* rt, std::size_t n) -> asio::awaitable<void> {
        std::vector<asio::awaitable<std::expected<void, PlatformError>>> jobs;
        for (std::size_t i = 0; i < n; ++i) jobs.push_back(rt->spawn_blocking([] { std::this_thread::sleep_for(5ms); }));
        for (auto& job : jobs) co_await std::move(job);
      }(&rt, idle));
      ASSERT_TRUE(earlier.has_value());
      std::this_thread::sleep_for(50ms);  // until the threads wait for work
    }
    // More than the largest number of idle threads tried, so new threads have to be started even
    // when some are waiting.
    constexpr int kJobs = 6;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto all_met = rt.block_on([](Runtime* rt, std::shared_ptr<std::atomic<int>> started) -> asio::awaitable<int> {
      std::vector<asio::awaitable<std::expected<bool, PlatformError>>> jobs;
      for (int i = 0; i < kJobs; ++i) {
        jobs.push_back(rt->spawn_blocking([started] {
          started->fetch_add(1);
          // Bounds the wait: if the jobs ran one after another, each would give up and return
          // false instead of hanging the test.
          const auto give_up = Clock::now() + 2s;
          while (started->load() < kJobs && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
          return started->load() == kJobs;
        }));
      }
      int met = 0;
      // The jobs are awaited in turn, yet they can only meet if each was submitted when
      // spawn_blocking was called and not when it is awaited.
      for (auto& job : jobs) met += (co_await std::move(job)).value_or(false) ? 1 : 0;
      co_return met;
    }(&rt, started));
    EXPECT_EQ(all_met.value_or(-1), kJobs);
  }
}

TEST(RuntimeTest, CreateReportsTheRuntime) {
  auto rt = Runtime::create(RuntimeOptions{.worker_threads = 3});
  ASSERT_TRUE(rt.has_value());
  // The first star opens the expected, and the arrow then goes through the pointer it holds.
  EXPECT_EQ((*rt)->worker_threads(), 3u);
  EXPECT_GE(Runtime::default_worker_threads(), 1u);
}

}  // namespace
}  // namespace zorbe::platform
