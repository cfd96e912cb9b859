#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "zorbe/platform/grpc/completion_queue.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

// Steps that need the runtime's help (a timer) and steps posted from one of
// its workers; every step must still run on the loop's thread.
asio::awaitable<int> woken_from_outside(Runtime& runtime, std::thread::id caller) {
  int on_caller = 0;
  auto here = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) {
    co_await sleep(Duration::from_millis(1));
    if (std::this_thread::get_id() == caller) ++on_caller;
    // Hop to a worker and back: the worker's post must wake the loop.
    co_await asio::post(runtime.executor(), asio::use_awaitable);
    co_await asio::post(here, asio::use_awaitable);
    if (std::this_thread::get_id() == caller) ++on_caller;
  }
  co_return on_caller;
}

TEST(GrpcCallerLoopTest, WorkFromOtherThreadsWakesTheQueue) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  GrpcCallerLoop loop(runtime.executor());
  EXPECT_EQ(GrpcCallerLoop::of(asio::any_io_executor(loop.get_executor())), &loop);
  EXPECT_EQ(GrpcCallerLoop::of(runtime.executor()), nullptr);
  for (int round = 0; round < 3; ++round) {
    auto result = loop.run(woken_from_outside(runtime, std::this_thread::get_id()));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 40);
  }
}

TEST(GrpcCallerLoopTest, ManyLoopsAndLateWakeUps) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // A fresh loop each time; the last wake-up may still be pending when
        // it is destroyed.
        GrpcCallerLoop loop(runtime.executor());
        if (loop.run(woken_from_outside(runtime, std::this_thread::get_id())).value_or(0) == 40) ++ok;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok.load(), 60);
}

}  // namespace
}  // namespace zorbe::platform
