/*
 * Exercises cancellation tokens: the one-way spread from a token to its descendants, state shared
 * between copies, and coroutines that wait on a token inside a runtime. The first two tests need
 * no runtime. The others start waits through spawn or block_on and cancel from the test's own
 * thread. The short sleeps give spawned waiters time to suspend, so that a cancel has to wake
 * them.
 */
#include "zorbe/platform/cancellation.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTokenTest, ParentCancelsChildrenNotTheReverse) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();

  // Cancelling the middle of the tree separates the directions: the grandchild follows, while the
  // root above and the sibling beside it stay live.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
  root.cancel();  // idempotent
}

TEST(CancellationTokenTest, CopiesShareState) {
  CancellationToken a;
  CancellationToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST(CancellationTokenTest, CancelledWakesEveryWaiter) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  CancellationToken root;
  auto woke = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    // Odd rounds wait on a grandchild whose parent is a temporary, gone after this statement, so
    // the cancel must pass through a level that the test no longer holds.
    auto token = i % 2 == 0 ? root : root.child_token().child_token();
    // Token and counter are parameters, not captures: the lambda object dies with this statement,
    // while parameters live in the coroutine frame.
    tasks.push_back(rt.spawn([](CancellationToken t, auto woke) -> asio::awaitable<void> {
      co_await t.cancelled();
      woke->fetch_add(1);
    }(token, woke)));
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke->load(), 0);
  root.cancel();  // from a thread outside the runtime
  // block_on wraps the task's own result in another; value_or folds a block_on failure into the
  // inner kind, so one has_value() checks both layers.
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).value_or(std::unexpected(PlatformError{})).has_value());
  EXPECT_EQ(woke->load(), 8);
}

TEST(CancellationTokenTest, CancelledCompletesAtOnceWhenAlreadyCancelled) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  CancellationToken t;
  t.cancel();
  EXPECT_TRUE(rt.block_on(timeout(Duration::from_secs(5), t.cancelled())).value().has_value());
}

TEST(CancellationTokenTest, RunUntilCancelled) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  CancellationToken t;
  auto quick = rt.block_on(run_until_cancelled(t, []() -> asio::awaitable<int> { co_return 5; }()));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->value_or(-1), 5);

  auto ran_to_end = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt.spawn(run_until_cancelled(t, [](auto flag) -> asio::awaitable<void> {
    co_await sleep(Duration::from_secs(3600));
    flag->store(true);
  }(ran_to_end)));
  std::this_thread::sleep_for(10ms);
  t.cancel();
  auto r = rt.block_on(handle.join());
  // Three layers: block_on, the task's outcome, and the result of run_until_cancelled. The
  // cancelled task still ends normally, so kCancelled sits in the innermost.
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_FALSE(r->value().has_value());
  EXPECT_EQ(r->value().error().kind, ErrorKind::kCancelled);
  EXPECT_FALSE(ran_to_end->load());
}

// The refresh-loop shape: many rounds of "sleep or cancelled" on one
// long-lived token must not pile up waiters, and the token still works.
TEST(CancellationTokenTest, AbandonedWaitsDoNotAccumulate) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  CancellationToken t;
  auto rounds = rt.block_on([](CancellationToken t) -> asio::awaitable<int> {
    int n = 0;
    for (; n < 200; ++n) {
      // The zero sleep should win each round and abandon that round's wait; index 0 would mean the
      // token fired, leaving n below 200.
      auto r = co_await select(t.cancelled(), sleep(Duration::zero()));
      if (r.index() == 0) break;
    }
    co_return n;
  }(t));
  EXPECT_EQ(rounds, 200);
  auto waiter = rt.spawn(t.cancelled());
  std::this_thread::sleep_for(5ms);
  t.cancel();
  EXPECT_TRUE(rt.block_on(waiter.join()).has_value());
}

TEST(CancellationTokenTest, AbortingAWaiterLeavesTheTokenAlone) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  CancellationToken t;
  auto waiter = rt.spawn(t.cancelled());
  std::this_thread::sleep_for(5ms);
  waiter.abort();
  auto r = rt.block_on(waiter.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kTaskAborted);
  EXPECT_FALSE(t.is_cancelled());
}

// A task waiting on a token is dropped with its runtime; cancelling the
// token later must not touch the dead runtime.
TEST(CancellationTokenTest, CancelAfterTheWaitersRuntimeIsGone) {
  CancellationToken t;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1});
    // The handle goes before the runtime, in reverse order of declaration, and the task is still
    // suspended when the runtime ends.
    auto waiter = rt.spawn(t.child_token().cancelled());
    std::this_thread::sleep_for(5ms);
  }
  t.cancel();
  EXPECT_TRUE(t.is_cancelled());
}

}  // namespace
}  // namespace zorbe::platform
