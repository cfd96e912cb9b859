#include "transport/parallel_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <format>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>

#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"

namespace zorbe::volume {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

using Step = std::function<asio::awaitable<VolumeResult<int>>(int)>;

asio::awaitable<VolumeResult<std::vector<int>>> on_lanes(std::vector<int> items, std::uint64_t limit,
                                                         std::size_t lane_count, Step step) {
  auto* loop = platform::HttpCallerLoop::of(co_await asio::this_coro::executor);
  if (loop == nullptr) throw std::logic_error("not on a caller loop");
  platform::HttpCallerLanes lanes(*loop, lane_count);
  co_return co_await parallel_for_on_lanes(std::move(items), limit, lanes, std::move(step));
}

std::vector<int> count_to(int n) {
  std::vector<int> items(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
  return items;
}

class ParallelForOnLanesTest : public ::testing::Test {
 protected:
  // Blocks on `op` from this thread's own caller loop, as a blocking call does.
  template <class T>
  T run(asio::awaitable<T> op) {
    platform::HttpCallerLoop loop(runtime.executor(), client);
    auto result = loop.run(std::move(op));
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<platform::HttpClient> client = platform::HttpClient::create();
};

// Whatever the window and the number of lanes: results in item order; an
// item starts only while it lies within `limit` items of the earliest one
// not yet ended; the first item of each lane starts in item order, though
// the lanes' threads race; item j runs on lane j mod lanes, never on the
// calling thread; and the window fills.
TEST_F(ParallelForOnLanesTest, KeepsTheWindowAndTheOrderOnEveryShapeOfLanes) {
  struct Shape {
    std::uint64_t limit;
    std::size_t lanes;
    std::size_t busiest;  // items in progress at once, at most and reached
  };
  for (const Shape shape : {Shape{4, 4, 4}, Shape{2, 4, 2}, Shape{4, 2, 2}, Shape{0, 3, 1}, Shape{3, 3, 3}}) {
    SCOPED_TRACE(std::format("limit {} lanes {}", shape.limit, shape.lanes));
    struct Seen {
      std::mutex mutex;
      std::set<int> running;
      std::set<int> ended;
      std::size_t busiest = 0;
      std::vector<std::string> faults;
      std::map<int, std::thread::id> threads;
      std::vector<int> starts;
    };
    auto seen = std::make_shared<Seen>();
    const std::size_t window = std::max<std::uint64_t>(shape.limit, 1);
    Step step = [seen, window](int i) -> asio::awaitable<VolumeResult<int>> {
      {
        std::lock_guard lock(seen->mutex);
        int earliest = 0;
        while (seen->ended.contains(earliest)) ++earliest;
        if (i >= earliest + static_cast<int>(window)) {
          seen->faults.push_back(std::format("{} started while {} had not ended", i, earliest));
        }
        seen->running.insert(i);
        seen->busiest = std::max(seen->busiest, seen->running.size());
        seen->threads[i] = std::this_thread::get_id();
        seen->starts.push_back(i);
      }
      co_await platform::sleep(ms(static_cast<std::uint64_t>((i * 7) % 5)));
      std::lock_guard lock(seen->mutex);
      seen->running.erase(i);
      seen->ended.insert(i);
      co_return i * 10;
    };
    auto result = run(on_lanes(count_to(40), shape.limit, shape.lanes, step));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i) expected.push_back(i * 10);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(seen->faults, std::vector<std::string>{});
    EXPECT_EQ(seen->busiest, shape.busiest);
    std::vector<int> first_starts;
    std::ranges::copy_if(seen->starts, std::back_inserter(first_starts),
                         [&](int i) { return i < static_cast<int>(shape.lanes); });
    EXPECT_EQ(first_starts, count_to(static_cast<int>(shape.lanes)));
    std::set<std::thread::id> lanes;
    for (int i = 0; i < 40; ++i) {
      EXPECT_NE(seen->threads[i], std::this_thread::get_id());
      EXPECT_EQ(seen->threads[i], seen->threads[i % static_cast<int>(shape.lanes)]) << "item " << i;
      lanes.insert(seen->threads[i]);
    }
    EXPECT_EQ(lanes.size(), shape.lanes);
  }
}

TEST_F(ParallelForOnLanesTest, NoItemsGiveAnEmptyList) {
  auto result = run(on_lanes({}, 4, 4, [](int) -> asio::awaitable<VolumeResult<int>> { co_return 1; }));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

// Item 2 fails at once, item 1 later: item 1's error is the one returned.
// The item started meanwhile (3) is cancelled and has unwound before the
// call returns, and nothing after it starts.
TEST_F(ParallelForOnLanesTest, FirstErrorInItemOrderEndsTheRun) {
  struct Seen {
    std::mutex mutex;
    std::set<int> started;
    std::set<int> unwound;
  };
  auto seen = std::make_shared<Seen>();
  struct Mark {
    std::shared_ptr<Seen> seen;
    int i;
    ~Mark() {
      std::lock_guard lock(seen->mutex);
      seen->unwound.insert(i);
    }
  };
  Step step = [seen](int i) -> asio::awaitable<VolumeResult<int>> {
    {
      std::lock_guard lock(seen->mutex);
      seen->started.insert(i);
    }
    Mark mark{seen, i};
    if (i == 0) co_return 0;
    if (i == 2) co_return std::unexpected(VolumeClientError::transport("item 2"));
    if (i == 1) {
      co_await platform::sleep(ms(80));
      co_return std::unexpected(VolumeClientError::transport("item 1"));
    }
    co_await platform::sleep(ms(10000));
    co_return i;
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = run(on_lanes(count_to(10), 3, 3, step));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "item 1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->started, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(seen->unwound, seen->started);
}

// An exception escaping an item is that item's error, in its place: it
// wins over a later item's error and loses to an earlier one's.
TEST_F(ParallelForOnLanesTest, ExceptionsBecomeErrorsInTheirPlace) {
  for (const bool throwing_first : {true, false}) {
    SCOPED_TRACE(throwing_first ? "item 1 throws" : "item 2 throws");
    auto result = run(on_lanes({0, 1, 2}, 3, 3, [throwing_first](int i) -> asio::awaitable<VolumeResult<int>> {
      if (i == 0) co_return 0;
      const bool throws = (i == 1) == throwing_first;
      // The later item ends first.
      if (i == 1) co_await platform::sleep(ms(30));
      if (throws) throw std::bad_alloc();
      co_return std::unexpected(VolumeClientError::transport(std::format("item {}", i)));
    }));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_transport());
    EXPECT_EQ(result.error().message(), throwing_first ? "internal error: out of memory" : "item 1");
  }
}

// Abandoned while two items run and two lanes wait for the window: the
// running items are cancelled on their lanes, the waiting lanes give up,
// and everything has ended when the call unwinds.
TEST_F(ParallelForOnLanesTest, AbandoningCancelsRunningItemsAndWaitingLanes) {
  auto unwound = std::make_shared<std::atomic<int>>(0);
  struct Mark {
    std::shared_ptr<std::atomic<int>> n;
    ~Mark() { ++*n; }
  };
  const auto start = std::chrono::steady_clock::now();
  auto finished = run([](std::shared_ptr<std::atomic<int>> unwound) -> asio::awaitable<bool> {
    // Abandoned once both items of the window run, however slowly the
    // lanes get going.
    platform::Semaphore running(0);
    auto both_running = [](platform::Semaphore running) -> asio::awaitable<void> {
      auto permits = co_await running.acquire(2);
      if (permits) permits->forget();
    };
    auto r = co_await platform::select(
        on_lanes({0, 1, 2, 3, 4, 5}, 2, 4, [unwound, running](int) -> asio::awaitable<VolumeResult<int>> {
          Mark mark{unwound};
          running.add_permits(1);
          co_await platform::sleep(ms(10000));
          co_return 0;
        }),
        both_running(running));
    co_return r.index() == 0;
  }(unwound));
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(unwound->load(), 2);
}

}  // namespace
}  // namespace zorbe::volume
