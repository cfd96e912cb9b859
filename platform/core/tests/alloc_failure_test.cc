// Allocation failures where the runtime hands work between threads: the
// operation always resumes with its own outcome, or ends with the
// std::bad_alloc that stopped it, and nothing waits forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <format>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/alloc_faults.h"
#include "zorbe/testing/armed_alloc_faults.h"
#include "zorbe/platform/caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/platform/task_group.h"

namespace zorbe::platform {
namespace {

using Clock = std::chrono::steady_clock;

using Armed = testing::ArmedAllocFaults;

bool is_bad_alloc(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

// An asynchronous operation that cannot start: its initiation runs out of
// memory, which drops the awaiting coroutine's handler.
asio::awaitable<void> cannot_start() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>([](auto) { throw std::bad_alloc(); },
                                                                       asio::use_awaitable);
}

// What an operation on a caller loop gets back from other threads: blocking
// jobs, a timer, a permit released elsewhere, and plain work posted from
// another thread (recorded in the order it ran).
asio::awaitable<std::string> completions_from_other_threads(Semaphore& permits, std::vector<int>& order,
                                                            std::thread::id caller) {
  int sum = 0;
  for (int i = 1; i <= 20; ++i) sum += (co_await spawn_blocking([i] { return i; })).value_or(-1000);
  co_await sleep(Duration::from_millis(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    permits.add_permits(1);
  });
  auto permit = co_await permits.acquire();
  releaser.join();
  auto ex = co_await asio::this_coro::executor;
  auto all_in = std::make_shared<Semaphore>(0);
  std::thread poster([&order, ex, all_in] {
    for (int i = 0; i < 200; ++i) asio::post(ex, [&order, i] { order.push_back(i); });
    asio::post(ex, [all_in] { all_in->add_permits(1); });
  });
  auto done = co_await all_in->acquire();
  poster.join();
  co_return std::format("sum {} permit {} on {}", sum, permit.has_value() && done.has_value(),
                        std::this_thread::get_id() == caller ? "caller" : "other");
}

TEST(AllocFailureTest, CompletionsReachACallerLoopWhateverFails) {
  struct Case {
    const char* name;
    std::vector<AllocFault> points;
  };
  const Case cases[] = {
      {"nothing fails", {}},
      {"every hand-over fails", {AllocFault::kHandOver}},
      {"the loop's queue never grows", {AllocFault::kLoopQueue}},
      {"both", {AllocFault::kHandOver, AllocFault::kLoopQueue}},
  };
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Armed armed(c.points, kEveryPass);
    CallerLoop loop(runtime.executor());
    Semaphore permits(0);
    std::vector<int> order;
    auto result = loop.run(completions_from_other_threads(permits, order, std::this_thread::get_id()));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "sum 210 permit true on caller");
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  }
}

// An executor that is not a caller loop is asked again until it takes the
// completion: the task resumes once memory is back.
TEST(AllocFailureTest, ARuntimeTaskResumesOnceItsHandOverGoesThrough) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  Armed armed({AllocFault::kHandOver}, 3);
  const auto start = Clock::now();
  auto result = runtime.block_on([]() -> asio::awaitable<int> {
    co_return (co_await spawn_blocking([] { return 7; })).value_or(-1);
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 7);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// An operation whose asynchronous step cannot start ends with that
// std::bad_alloc, not as if its runtime had shut down; so does a member of
// a scope, here or on another thread's loop, and its scope ends instead of
// waiting for it forever.
TEST(AllocFailureTest, WorkThatCannotStartEndsWithItsAllocationFailure) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  CallerLoop loop(runtime.executor());

  auto alone = loop.run([]() -> asio::awaitable<int> {
    co_await sleep(Duration::from_millis(1));
    co_await cannot_start();
    co_return 1;
  }());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, ErrorKind::kTaskFailed);
  EXPECT_TRUE(is_bad_alloc(alone.error().exception)) << alone.error().to_string();

  // Another thread's loop, for members placed there.
  CallerLoop lane(runtime.executor());
  Semaphore stop(0);
  std::thread lane_thread([&] {
    (void)lane.run([](Semaphore stop) -> asio::awaitable<void> { (void)co_await stop.acquire(); }(stop));
  });
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep(Duration::from_millis(1));
    co_await cannot_start();
    co_return 1;
  };
  auto members = loop.run([&]() -> asio::awaitable<std::string> {
    co_return co_await with_scope([&](TaskScope& scope) -> asio::awaitable<std::string> {
      TaskGroup<int> group(scope);
      group.spawn(failing());
      group.spawn_on(asio::any_io_executor(lane.get_executor()), failing());
      std::string seen;
      while (auto done = co_await group.next()) {
        seen += std::format("{}:{} ", done->id, done->value ? "value" : is_bad_alloc(done->error) ? "bad_alloc" : "?");
      }
      co_return seen;
    });
  }());
  stop.add_permits(1);
  lane_thread.join();
  ASSERT_TRUE(members) << members.error().to_string();
  EXPECT_TRUE(*members == "0:bad_alloc 1:bad_alloc " || *members == "1:bad_alloc 0:bad_alloc ") << *members;
}

// A wait that cannot be parked fails its operation with std::bad_alloc
// instead of dropping the awaiting coroutine, whose frames a scope member
// may still be using; the scope's end, short of memory too, tries again
// and returns only once that member has ended.
TEST(AllocFailureTest, AWaitThatCannotBeParkedFailsAndTheScopeStillAwaitsItsMembers) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto body = [](AllocFault point) -> asio::awaitable<std::string> {
    int in_frame = 0;
    bool member_done = false;
    std::string outcome = "returned";
    try {
      co_await with_scope([&](TaskScope& scope) -> asio::awaitable<void> {
        TaskGroup<int> group(scope);
        // Goes on to the end however it is cancelled, then writes to the
        // frame above the scope.
        group.spawn([](int& in_frame, bool& member_done) -> asio::awaitable<int> {
          co_await asio::this_coro::throw_if_cancelled(false);
          auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
          in_frame = 42;
          member_done = true;
          co_return 0;
        }(in_frame, member_done));
        // The body's wait, then the scope end's first.
        inject_alloc_failures(point, 2);
        (void)co_await group.next();
      });
    } catch (const std::bad_alloc&) {
      outcome = "bad_alloc";
    }
    co_return std::format("{} {} {}", outcome, in_frame, member_done);
  };
  for (AllocFault point : {AllocFault::kPark, AllocFault::kParkEnqueue}) {
    SCOPED_TRACE(static_cast<int>(point));
    Armed disarmed({point}, 0);
    CallerLoop loop(runtime.executor());
    auto on_loop = loop.run(body(point));
    ASSERT_TRUE(on_loop) << on_loop.error().to_string();
    EXPECT_EQ(*on_loop, "bad_alloc 42 true");
    auto on_runtime = runtime.block_on(body(point));
    ASSERT_TRUE(on_runtime) << on_runtime.error().to_string();
    EXPECT_EQ(*on_runtime, "bad_alloc 42 true");
  }
}

// A blocking job may use what its caller holds: the caller goes on only
// once the job has ended, also when its first wait cannot be parked.
TEST(AllocFailureTest, ABlockingJobIsAwaitedToItsEndWhenItsWaitCannotBeParked) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  CallerLoop loop(runtime.executor());
  auto result = loop.run([]() -> asio::awaitable<int> {
    int in_frame = 0;
    Armed armed({AllocFault::kPark}, 1);
    auto job = co_await spawn_blocking([&in_frame] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      in_frame = 7;
      return 1;
    });
    co_return job.value_or(-1) * in_frame;
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, 7);
}

}  // namespace
}  // namespace zorbe::platform
