/*
 * Runs parallel_for on small coroutines that sleep for chosen times and record what they do, then
 * checks results, order and timing. Together the cases fix its contract: results come back in item
 * order, an item starts only inside a window counted from the earliest unfinished item, and the
 * earliest failing item decides the error. Failure and abandonment both cancel what is running and
 * wait for it to unwind. The recorders are held by shared pointers copied into the coroutines, and
 * are read only after run() has returned.
 */
#include "transport/parallel_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "zorbe/platform/runtime.h"

#include "async_fixture.h"

namespace zorbe::volume {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using platform::Runtime;

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

class AsyncTest : public AsyncFixture {};

using ParallelForTest = AsyncTest;

struct Event {
  std::string what;
  int item;
};

// The step would return a value if it were called, so the empty list shows that nothing ran.
TEST_F(ParallelForTest, NoItemsGiveAnEmptyList) {
  auto result = run(parallel_for(std::vector<int>{}, 4, [](int) -> asio::awaitable<VolumeResult<int>> {
    co_return 1;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

// A limit of zero behaves as one; taken literally it would let no item start.
TEST_F(ParallelForTest, LimitZeroRunsOneAfterAnother) {
  auto events = std::make_shared<std::vector<Event>>();
  auto result = run(parallel_for(std::vector<int>{0, 1, 2}, 0, [events](int i) -> asio::awaitable<VolumeResult<int>> {
    events->push_back({"start", i});
    // Later items sleep less: 20, 15 and 10 ms. If they overlapped, item 2 would end before item 0
    // and the strict start and end pairs below would break.
    co_await platform::sleep(ms(20 - 5 * i));
    events->push_back({"end", i});
    co_return i * 10;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<int>{0, 10, 20}));
  // Must stop the test on failure, because the loop below indexes six events.
  ASSERT_EQ(events->size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*events)[2 * i].what, "start");
    EXPECT_EQ((*events)[2 * i].item, i);
    EXPECT_EQ((*events)[2 * i + 1].what, "end");
    EXPECT_EQ((*events)[2 * i + 1].item, i);
  }
}

TEST_F(ParallelForTest, EarlyResultsWaitInPlaceAndCountAgainstTheWindow) {
  // A takes 150 ms, B 20 ms, C 10 ms, limit 2: C may start only after A.
  auto events = std::make_shared<std::vector<Event>>();
  const int delays[] = {150, 20, 10};
  auto result = run(parallel_for(std::vector<int>{0, 1, 2}, 2, [events, delays](int i) -> asio::awaitable<VolumeResult<std::string>> {
    events->push_back({"start", i});
    co_await platform::sleep(ms(delays[i]));
    events->push_back({"end", i});
    co_return std::string(1, static_cast<char>('A' + i));
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<std::string>{"A", "B", "C"}));
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& e : *events) seen.emplace_back(e.what, e.item);
  // B ends at 20 ms and only A is then running, yet C does not start until A ends at 150 ms. A
  // plain limit on running items would have put C's start right after B's end.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"start", 0}, {"start", 1}, {"end", 1}, {"end", 0}, {"start", 2}, {"end", 2}}));
}

TEST_F(ParallelForTest, WindowBoundsOutstandingItems) {
  auto live = std::make_shared<int>(0);
  auto peak = std::make_shared<int>(0);
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  auto result = run(parallel_for(items, 7, [live, peak](int i) -> asio::awaitable<VolumeResult<int>> {
    *peak = std::max(*peak, ++*live);
    // The sleeps spread over 0 to 10 ms out of step with the item order (0, 7, 3, 10, 6, ...), so
    // items end out of order while the results must still match the input.
    co_await platform::sleep(ms(static_cast<std::uint64_t>((i * 7) % 11)));
    --*live;
    co_return i;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, items);
  // Exactly 7, not at most 7: the window has to be filled as well as respected.
  EXPECT_EQ(*peak, 7);
}

TEST_F(ParallelForTest, EarliestFailingItemWins) {
  // Item 3 (index 2) fails first; item 2 (index 1) fails later: item 2's
  // error is the one returned.
  auto result = run(parallel_for(std::vector<int>{0, 1, 2}, 3, [](int i) -> asio::awaitable<VolumeResult<int>> {
    if (i == 0) co_return 0;
    // This error is known at once, but item 1 is still running and comes earlier in the list, so
    // the error has to be held back until item 1 has ended about 80 ms later.
    if (i == 2) co_return std::unexpected(VolumeClientError::transport("item 3"));
    co_await platform::sleep(ms(80));
    co_return std::unexpected(VolumeClientError::transport("item 2"));
  }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "item 2");
}

TEST_F(ParallelForTest, FailureCancelsAndAwaitsOutstandingItems) {
  auto finished = std::make_shared<std::vector<int>>();
  auto started = std::make_shared<int>(0);
  // The destructor runs when the coroutine's frame is torn down, whether the item returned or was
  // cancelled in its sleep, so it counts every item that has unwound.
  struct Mark {
    std::shared_ptr<std::vector<int>> out;
    int i;
    ~Mark() { out->push_back(i); }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<int> items(10);
  for (int i = 0; i < 10; ++i) items[i] = i;
  auto result = run(parallel_for(items, 3, [finished, started](int i) -> asio::awaitable<VolumeResult<int>> {
    ++*started;
    Mark mark{finished, i};
    if (i == 0) {
      co_await platform::sleep(ms(30));
      co_return std::unexpected(VolumeClientError::decode("first"));
    }
    co_await platform::sleep(ms(10000));
    co_return i;
  }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "first");
  // Items 1 and 2 sleep for 10 seconds, so a return within 2 seconds means they were cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Only the first window of three began; the failure of item 0 keeps items 3 to 9 from starting.
  EXPECT_EQ(*started, 3);
  // Every started item has unwound before parallel_for returned.
  EXPECT_EQ(finished->size(), 3u);
}

TEST_F(ParallelForTest, ExceptionsBecomeErrors) {
  auto result = run(parallel_for(std::vector<int>{0, 1}, 2, [](int i) -> asio::awaitable<VolumeResult<int>> {
    // Thrown before the first suspension, while item 0 is still sleeping. The exception must not
    // escape from parallel_for; it takes the item's place as a transport error with a fixed text.
    if (i == 1) throw std::bad_alloc();
    co_await platform::sleep(ms(1));
    co_return 0;
  }));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_transport());
  EXPECT_EQ(result.error().message(), "internal error: out of memory");
}

TEST_F(ParallelForTest, AbandoningCancelsOutstandingItems) {
  auto finished = std::make_shared<int>(0);
  struct Mark {
    std::shared_ptr<int> n;
    ~Mark() { ++*n; }
  };
  // The counter is passed as a parameter, which is copied into the coroutine's frame, so the outer
  // coroutine does not depend on the lifetime of the lambda object.
  auto outcome = run([](std::shared_ptr<int> finished) -> asio::awaitable<bool> {
    auto r = co_await platform::timeout(
        Duration::from_millis(50),
        parallel_for(std::vector<int>{0, 1, 2, 3}, 2, [finished](int) -> asio::awaitable<VolumeResult<int>> {
          Mark mark{finished};
          co_await platform::sleep(ms(10000));
          co_return 0;
        }));
    // An empty result means that the 50 ms ran out first, which drops parallel_for in the middle
    // of its work.
    co_return r.has_value();
  }(finished));
  EXPECT_FALSE(outcome);
  // With a limit of 2, items 0 and 1 had started and both have unwound by now; items 2 and 3 never
  // began, so they leave no mark.
  EXPECT_EQ(*finished, 2);
}

}  // namespace
}  // namespace zorbe::volume
