#include "zorbe/platform/ordered_fan_out.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <format>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"

namespace zorbe::platform {
namespace {

// One fan-out: items name their delay in milliseconds; the probe records
// starts, peak concurrency and completions.
struct Probe {
  std::vector<std::string> events;  // all on one strand, no lock needed
  int running = 0;
  int peak = 0;
};

auto timed_op(std::shared_ptr<Probe> probe) {
  return [probe](std::pair<std::string, int> item) -> asio::awaitable<std::string> {
    probe->events.push_back("start " + item.first);
    probe->peak = std::max(probe->peak, ++probe->running);
    struct Leave {
      Probe* p;
      ~Leave() { --p->running; }
    } leave{probe.get()};
    co_await sleep(Duration::from_millis(static_cast<std::uint64_t>(item.second)));
    if (item.second < 0) throw std::runtime_error("bad item " + item.first);
    probe->events.push_back("end " + item.first);
    co_return item.first;
  };
}

TEST(OrderedFanOutTest, ResultsComeInItemOrderWithinTheLimit) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto probe = std::make_shared<Probe>();
  std::vector<std::pair<std::string, int>> items = {{"A", 40}, {"B", 1}, {"C", 1}, {"D", 1}};
  auto r = rt.block_on(collect_ordered(items, 2, timed_op(probe)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(probe->peak, 2);
  // B finished early but still held its place: C started only after A
  // was handed on.
  auto pos = [&](const std::string& e) {
    return std::find(probe->events.begin(), probe->events.end(), e) - probe->events.begin();
  };
  EXPECT_LT(pos("end A"), pos("start C"));
}

TEST(OrderedFanOutTest, LimitZeroRunsOneAtATime) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto probe = std::make_shared<Probe>();
  std::vector<std::pair<std::string, int>> items = {{"A", 2}, {"B", 1}, {"C", 1}};
  auto r = rt.block_on(collect_ordered(items, 0, timed_op(probe)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(probe->peak, 1);
  EXPECT_EQ(probe->events,
            (std::vector<std::string>{"start A", "end A", "start B", "end B", "start C", "end C"}));
}

TEST(OrderedFanOutTest, NoItemsGiveNothing) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto probe = std::make_shared<Probe>();
  auto r = rt.block_on(collect_ordered(std::vector<std::pair<std::string, int>>{}, 4, timed_op(probe)));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// The earliest failing item wins, even when a later one failed first; the
// rest are cancelled and no further item starts.
TEST(OrderedFanOutTest, TheEarliestErrorInItemOrderWins) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto probe = std::make_shared<Probe>();
  // Item 2 fails late, item 3 fails at once, item 4 would run long.
  std::vector<std::pair<std::string, int>> items = {{"1", 1}, {"2", -30}, {"3", -1}, {"4", 3600000}, {"5", 1}};
  auto op = [probe, inner = timed_op(probe)](std::pair<std::string, int> item) -> asio::awaitable<std::string> {
    if (item.second < 0) {
      co_await sleep(Duration::from_millis(static_cast<std::uint64_t>(-item.second)));
      throw std::runtime_error("bad item " + item.first);
    }
    co_return co_await inner(item);
  };
  auto start = std::chrono::steady_clock::now();
  auto r = rt.block_on(collect_ordered(items, 3, op));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "bad item 2");
  EXPECT_EQ(std::count(probe->events.begin(), probe->events.end(), "start 5"), 0);
  EXPECT_EQ(probe->running, 0) << "an operation outlived the call";
}

// A consumer that stops, or throws, after the first result ends the call
// with the outstanding operations cancelled and awaited.
TEST(OrderedFanOutTest, ConsumerCanStopEarly) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns false");
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto probe = std::make_shared<Probe>();
    std::vector<std::pair<std::string, int>> items = {{"A", 1}, {"B", 3600000}, {"C", 3600000}, {"D", 1}};
    auto r = rt.block_on([](auto items, auto op, bool throws) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      try {
        co_await for_each_ordered(std::move(items), 3, op, [&](std::string s) {
          seen.push_back(s);
          if (throws) throw std::runtime_error("consumer failed");
          return false;
        });
      } catch (const std::runtime_error& e) {
        seen.push_back(e.what());
      }
      co_return seen;
    }(items, timed_op(probe), throws));
    ASSERT_TRUE(r.has_value());
    const std::vector<std::string> expected =
        throws ? std::vector<std::string>{"A", "consumer failed"} : std::vector<std::string>{"A"};
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(probe->running, 0);
    EXPECT_EQ(std::count(probe->events.begin(), probe->events.end(), "start D"), 0);
  }
}

TEST(OrderedFanOutTest, AbortingTheCallerCancelsOutstandingOperations) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto probe = std::make_shared<Probe>();
  std::vector<std::pair<std::string, int>> items = {{"A", 3600000}, {"B", 3600000}};
  auto handle = rt.spawn(collect_ordered(items, 2, timed_op(probe)));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  handle.abort();
  auto r = rt.block_on(handle.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kTaskAborted);
  auto running = rt.block_on([](auto p) -> asio::awaitable<int> { co_return p->running; }(probe));
  EXPECT_EQ(running, 0);
}


// Where the items run: the awaiting task's own executor (a runtime's
// strand, or the caller loop of the test's thread), or lanes, threads with
// caller loops of their own next to the caller loop's. Every row keeps the
// same contract.
struct Where {
  const char* name;
  bool on_loop;       // the awaiting task runs on a caller loop of this thread
  std::size_t lanes;  // 0: the items run on the awaiting task's executor
};
constexpr Where kPlacements[] = {
    {"here on a runtime strand", false, 0},
    {"here on a caller loop", true, 0},
    {"on 4 lanes", true, 4},
    {"on 2 lanes", true, 2},
};

// Threads running caller loops, each until the lanes are dropped.
class TestLanes {
 public:
  TestLanes(Runtime& rt, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto lane = std::make_unique<Lane>(rt.executor());
      lane->thread = std::thread([lane = lane.get()] { (void)lane->loop.run(serve(lane->stop)); });
      lanes_.push_back(std::move(lane));
    }
  }
  ~TestLanes() {
    for (auto& lane : lanes_) lane->stop.add_permits(1);
    for (auto& lane : lanes_) lane->thread.join();
  }

  Placement placement() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& lane : lanes_) executors.emplace_back(lane->loop.get_executor());
    return Placement::on_lanes(std::move(executors));
  }

 private:
  struct Lane {
    explicit Lane(const asio::any_io_executor& services) : loop(services) {}
    CallerLoop loop;
    Semaphore stop{0};
    std::thread thread;
  };
  static asio::awaitable<bool> serve(Semaphore stop) {
    auto permit = co_await stop.acquire();
    co_return permit.has_value();
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
};

class PlacedFanOutTest : public ::testing::TestWithParam<Where> {
 protected:
  // Runs `make(placement)` as the row says.
  template <class Make>
  auto run(Make make) {
    const Where where = GetParam();
    TestLanes lanes(rt, where.lanes);
    const Placement placement = where.lanes > 0 ? lanes.placement() : Placement::here();
    if (!where.on_loop) return rt.block_on(make(placement));
    CallerLoop loop(rt.executor());
    return loop.run(make(placement));
  }

  Runtime rt{RuntimeOptions{.worker_threads = 2}};
};

INSTANTIATE_TEST_SUITE_P(Placements, PlacedFanOutTest, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::ranges::replace_if(name, [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

std::vector<int> count_to(int n) {
  std::vector<int> items(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
  return items;
}

// Whatever the window: results handed on one at a time in item order; an
// item starts only within `limit` items of the earliest one not yet
// handed on, and the window fills; the first items start in item order;
// on lanes item j runs on lane j mod lanes, never on the awaiting thread,
// else on the awaiting thread.
TEST_P(PlacedFanOutTest, KeepsTheWindowAndTheOrder) {
  const std::size_t lane_count = GetParam().lanes;
  for (const std::size_t limit : {std::size_t{4}, std::size_t{2}, std::size_t{0}, std::size_t{3}}) {
    const std::size_t window = std::max<std::size_t>(limit, 1);
    // At most the window, and no more than the lanes, run at once.
    const std::size_t busiest = lane_count > 0 ? std::min(window, lane_count) : window;
    SCOPED_TRACE(std::format("limit {}", limit));
    struct Seen {
      std::mutex mutex;
      std::set<int> running;
      std::size_t handed = 0;
      bool handing = false;
      std::size_t busiest = 0;
      std::vector<std::string> faults;
      std::map<int, std::thread::id> threads;
      std::vector<int> starts;
      std::vector<int> results;
      std::thread::id awaiting;
    };
    auto seen = std::make_shared<Seen>();
    auto op = [seen, window](int i) -> asio::awaitable<int> {
      {
        std::lock_guard lock(seen->mutex);
        if (static_cast<std::size_t>(i) >= seen->handed + window) {
          seen->faults.push_back(std::format("{} started while {} was not handed on", i, seen->handed));
        }
        seen->running.insert(i);
        seen->busiest = std::max(seen->busiest, seen->running.size());
        seen->threads[i] = std::this_thread::get_id();
        seen->starts.push_back(i);
      }
      co_await sleep(Duration::from_millis(static_cast<std::uint64_t>((i * 7) % 5)));
      std::lock_guard lock(seen->mutex);
      seen->running.erase(i);
      co_return i * 10;
    };
    auto r = run([&](Placement where) -> asio::awaitable<bool> {
      seen->awaiting = std::this_thread::get_id();
      co_await for_each_ordered(count_to(40), limit, std::move(where), op, [seen](int result) {
        {
          std::lock_guard lock(seen->mutex);
          if (std::exchange(seen->handing, true)) seen->faults.push_back("two results handed on at once");
        }
        std::this_thread::yield();
        std::lock_guard lock(seen->mutex);
        seen->results.push_back(result);
        ++seen->handed;
        seen->handing = false;
        return true;
      });
      co_return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i) expected.push_back(i * 10);
    EXPECT_EQ(seen->results, expected);
    EXPECT_EQ(seen->faults, std::vector<std::string>{});
    EXPECT_EQ(seen->busiest, busiest);
    const std::size_t first_round = lane_count > 0 ? std::min(lane_count, 40uz) : window;
    EXPECT_EQ(std::vector<int>(seen->starts.begin(), seen->starts.begin() + static_cast<std::ptrdiff_t>(first_round)),
              count_to(static_cast<int>(first_round)));
    if (lane_count == 0) {
      if (GetParam().on_loop) {
        for (int i = 0; i < 40; ++i) EXPECT_EQ(seen->threads[i], seen->awaiting) << "item " << i;
      }
      continue;
    }
    std::set<std::thread::id> lanes;
    for (int i = 0; i < 40; ++i) {
      EXPECT_NE(seen->threads[i], seen->awaiting) << "item " << i;
      EXPECT_EQ(seen->threads[i], seen->threads[i % static_cast<int>(lane_count)]) << "item " << i;
      lanes.insert(seen->threads[i]);
    }
    EXPECT_EQ(lanes.size(), lane_count);
  }
}

// No items, and a limit that bounds nothing (its window is never made).
TEST_P(PlacedFanOutTest, NoItemsOrNoLimit) {
  for (const int count : {0, 5}) {
    auto r = run([count](Placement where) -> asio::awaitable<std::vector<int>> {
      co_return co_await collect_ordered(count_to(count), SIZE_MAX, std::move(where),
                                         [](int i) -> asio::awaitable<int> { co_return i; });
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, count_to(count));
  }
}

// What ends a run early, and what it leaves: the earliest failing item in
// item order wins over one that failed first, a consumer that stops or
// throws ends the run at its result, and an abandoned caller ends it at
// once. Either way nothing after the end starts and every item started has
// unwound before the call returns.
TEST_P(PlacedFanOutTest, AnEarlyEndCancelsAndAwaitsEveryItem) {
  enum class End { kItemThrows, kConsumerStops, kConsumerThrows, kAbandoned };
  struct Row {
    End end;
    const char* outcome;  // what the caller saw
    // Window 3: items 0 to 2, and 3 once 0 is handed on. Two lanes run
    // items 0 and 1, and 2 on the lane of 0 once 0 has ended.
    std::set<int> started;
    std::set<int> started_on_two_lanes;
  };
  const Row rows[] = {
      {End::kItemThrows, "item 1", {0, 1, 2, 3}, {0, 1, 2}},
      {End::kConsumerStops, "stopped after 0", {0, 1, 2}, {0, 1}},
      {End::kConsumerThrows, "consumer failed at 0", {0, 1, 2}, {0, 1}},
      {End::kAbandoned, "abandoned", {0, 1, 2}, {0, 1}},
  };
  const bool two_lanes = GetParam().lanes == 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outcome);
    struct Seen {
      std::mutex mutex;
      std::set<int> started;
      std::set<int> unwound;
      Semaphore running{0};
      Semaphore started_count{0};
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
    const End end = row.end;
    // Item 2 fails at once, item 1 later; the others run long but for
    // item 0, which ends soon unless the run is abandoned: once the items
    // that start beside it have started (two on two lanes, three else), so
    // that a slow lane on a loaded machine does not change what started.
    // Item 1 fails once every item expected to start has started, for the
    // same reason; if one never starts, it fails after a second anyway.
    const std::size_t beside = two_lanes ? 2 : 3;
    const std::size_t expected = (two_lanes ? row.started_on_two_lanes : row.started).size();
    auto op = [seen, end, beside, expected](int i) -> asio::awaitable<int> {
      {
        std::lock_guard lock(seen->mutex);
        seen->started.insert(i);
      }
      Mark mark{seen, i};
      seen->running.add_permits(1);
      seen->started_count.add_permits(1);
      if (end == End::kItemThrows && i == 2) throw std::runtime_error("item 2");
      if (end == End::kItemThrows && i == 1) {
        auto all_started = [](std::shared_ptr<Seen> seen, std::size_t count) -> asio::awaitable<void> {
          auto permits = co_await seen->started_count.acquire(count);
          if (permits) permits->forget();
        };
        co_await select(all_started(seen, expected), sleep(Duration::from_secs(1)));
        throw std::runtime_error("item 1");
      }
      if (i == 0 && end != End::kAbandoned) {
        auto permits = co_await seen->running.acquire(beside);
        if (permits) permits->forget();
        co_await sleep(Duration::from_millis(20));
      } else {
        co_await sleep(Duration::from_secs(10));
      }
      co_return i;
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&](Placement where) -> asio::awaitable<std::string> {
      auto fan_out = [](Placement where, decltype(op) op, End end) -> asio::awaitable<std::string> {
        std::string outcome;
        try {
          co_await for_each_ordered(count_to(10), 3, std::move(where), op, [&](int result) {
            if (end == End::kConsumerThrows) throw std::runtime_error(std::format("consumer failed at {}", result));
            outcome = std::format("stopped after {}", result);
            return end != End::kConsumerStops;
          });
        } catch (const std::runtime_error& e) {
          outcome = e.what();
        }
        co_return outcome;
      };
      if (end != End::kAbandoned) co_return co_await fan_out(std::move(where), op, end);
      // Abandoned once the window (or every lane) runs an item.
      auto all_running = [](std::shared_ptr<Seen> seen, std::size_t count) -> asio::awaitable<void> {
        auto permits = co_await seen->running.acquire(count);
        if (permits) permits->forget();
      };
      auto raced = co_await select(fan_out(std::move(where), op, end), all_running(seen, two_lanes ? 2 : 3));
      co_return raced.index() == 0 ? std::get<0>(raced) : std::string("abandoned");
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, row.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->started, two_lanes ? row.started_on_two_lanes : row.started);
    EXPECT_EQ(seen->unwound, seen->started) << "an item outlived the call";
  }
}

}  // namespace
}  // namespace zorbe::platform
