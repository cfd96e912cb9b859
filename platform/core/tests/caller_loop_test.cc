#include "zorbe/platform/caller_loop.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Records the thread of every step: before, across a timer of the runtime,
// across a yield, and inside both branches of a timeout.
asio::awaitable<int> steps(std::vector<std::thread::id>& threads) {
  threads.push_back(std::this_thread::get_id());
  co_await sleep(Duration::from_millis(5));
  threads.push_back(std::this_thread::get_id());
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  threads.push_back(std::this_thread::get_id());
  auto quick = co_await timeout(Duration::from_secs(5), [&]() -> asio::awaitable<int> {
    co_await sleep(Duration::from_millis(1));
    threads.push_back(std::this_thread::get_id());
    co_return 7;
  }());
  threads.push_back(std::this_thread::get_id());
  co_return quick.value_or(-1);
}

TEST(CallerLoopTest, EveryStepRunsOnTheCallingThread) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  CallerLoop loop(runtime.executor());
  std::vector<std::thread::id> threads;
  auto result = loop.run(steps(threads));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  ASSERT_EQ(threads.size(), 5u);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  // The loop serves another run.
  threads.clear();
  EXPECT_EQ(loop.run(steps(threads)).value_or(0), 7);
}

TEST(CallerLoopTest, DeadlinesAndFailures) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  CallerLoop loop(runtime.executor());

  auto start = Clock::now();
  auto elapsed = loop.run(timeout(Duration::from_millis(30), sleep(Duration::from_secs(10))));
  ASSERT_TRUE(elapsed);
  ASSERT_FALSE(*elapsed);
  EXPECT_EQ(elapsed->error().kind, ErrorKind::kElapsed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  auto failed = loop.run([]() -> asio::awaitable<int> {
    co_await sleep(Duration::zero());
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::kTaskFailed);
}

TEST(CallerLoopTest, ManyCallersShareOneRuntime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      CallerLoop loop(runtime.executor());
      for (int i = 0; i < 20; ++i) {
        std::vector<std::thread::id> threads;
        if (loop.run(steps(threads)).value_or(0) == 7 && threads.back() == std::this_thread::get_id()) ++ok;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok.load(), 160);
}

// What an operation on a caller loop starts comes back to the calling
// thread: blocking-pool jobs (found through Runtime::current(), as on the
// runtime) and tasks spawned on the operation's own executor.
TEST(CallerLoopTest, BlockingJobsAndSpawnedTasksComeBackToTheCallingThread) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  CallerLoop loop(runtime.executor());
  struct Seen {
    Runtime* current = nullptr;
    CallerLoop* loop = nullptr;
    std::thread::id job, after_job, task, after_join;
  } seen;
  auto result = loop.run([](Seen& seen) -> asio::awaitable<bool> {
    seen.current = Runtime::current();
    seen.loop = CallerLoop::current();
    auto job = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    if (!job) co_return false;
    seen.job = *job;
    seen.after_job = std::this_thread::get_id();
    auto task = spawn(co_await asio::this_coro::executor, []() -> asio::awaitable<std::thread::id> {
      co_await sleep(Duration::from_millis(1));
      co_return std::this_thread::get_id();
    }());
    auto joined = co_await task.join();
    if (!joined) co_return false;
    seen.task = *joined;
    seen.after_join = std::this_thread::get_id();
    co_return true;
  }(seen));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  const auto self = std::this_thread::get_id();
  EXPECT_EQ(seen.current, &runtime);
  EXPECT_EQ(seen.loop, &loop);
  EXPECT_NE(seen.job, self);
  EXPECT_EQ(seen.after_job, self);
  EXPECT_EQ(seen.task, self);
  EXPECT_EQ(seen.after_join, self);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(CallerLoop::current(), nullptr);
}

}  // namespace
}  // namespace zorbe::platform
