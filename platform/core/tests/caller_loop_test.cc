#include "zorbe/platform/caller_loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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

// Work left behind by an operation (against the rules) and handed to its
// loop after the loop has ended is dropped unrun wherever it is handed
// over: a coroutine waiting on a timer of the runtime, one waiting for a
// blocking job, and a plain handler posted from another thread through a
// copy of the loop's executor. Nothing of the ended loop is touched.
TEST(CallerLoopTest, WorkHandedToALoopThatHasEndedIsDroppedUnrun) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  struct Tally {
    std::atomic<int> ran{0};
    std::atomic<int> dropped{0};
  };
  auto tally = std::make_shared<Tally>();
  // Counts itself dropped unless the work it belongs to ran.
  struct Mark {
    std::shared_ptr<Tally> tally;
    bool ran = false;
    Mark(std::shared_ptr<Tally> t) : tally(std::move(t)) {}
    Mark(Mark&& other) noexcept : tally(std::move(other.tally)), ran(other.ran) {}
    ~Mark() {
      if (tally && !ran) ++tally->dropped;
    }
    void run() {
      ran = true;
      ++tally->ran;
    }
  };
  std::optional<asio::any_io_executor> kept;
  {
    CallerLoop loop(runtime.executor());
    auto left = loop.run([](std::shared_ptr<Tally> tally, std::optional<asio::any_io_executor>& kept)
                             -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      kept = ex;
      asio::co_spawn(ex, [](Mark mark) -> asio::awaitable<void> {
        co_await sleep(Duration::from_millis(30));
        mark.run();
      }(Mark(tally)), asio::detached);
      asio::co_spawn(ex, [](Mark mark) -> asio::awaitable<void> {
        co_await spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
        mark.run();
      }(Mark(tally)), asio::detached);
      co_return;
    }(tally, kept));
    ASSERT_TRUE(left);
  }
  std::thread([&] { asio::post(*kept, [mark = Mark(tally)]() mutable { mark.run(); }); }).join();
  for (int i = 0; i < 500 && tally->dropped < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(tally->ran.load(), 0);
  EXPECT_EQ(tally->dropped.load(), 3);
}

}  // namespace
}  // namespace zorbe::platform
