#include "zorbe/platform/ordered_fan_out.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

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

}  // namespace
}  // namespace zorbe::platform
