/*
 * Checks the timing and concurrency helpers of the transport, from single retry delays up to many
 * operations in flight. The retry delay, clock and error-text functions are plain calls compared
 * with worked values or bounds, while the throttle and parallel_for are coroutines that the
 * fixture's run() drives to their end. Timing checks leave slack for a loaded machine, and long
 * sleeps stand for work that must be cancelled rather than waited out. The parallel_for items
 * record what happened in shared counters and logs without a lock, so these tests rely on one call
 * never running the code of two items at the same moment.
 */
#include "transport/concurrency.h"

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

// The largest count of milliseconds, where adding the current time or a jitter would wrap to a
// small number unless the sum saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

TEST(JitterTest, WorkedValues) {
  // The jitter is added on top of the base and depends on the key and the attempt, so these exact
  // results pin the formula: changing how it mixes its inputs breaks them even if the range still
  // holds.
  EXPECT_EQ(jittered_retry_delay(ms(1000), "abc", 1), ms(1164));
  EXPECT_EQ(jittered_retry_delay(ms(250), "abc", 1), ms(254));
  EXPECT_EQ(jittered_retry_delay(ms(500), "abc", 2), ms(563));
  // A quarter of zero leaves no room for jitter, so a zero delay stays zero for any key, the empty
  // one included.
  EXPECT_EQ(jittered_retry_delay(ms(0), "abc", 1), ms(0));
  EXPECT_EQ(jittered_retry_delay(ms(0), "", 7), ms(0));
  EXPECT_EQ(jittered_retry_delay(ms(kMax), "abc", 1), ms(kMax));
}

TEST(JitterTest, StaysWithinAQuarterAboveTheBase) {
  for (std::uint64_t attempt = 1; attempt < 50; ++attempt) {
    std::string key = "https://store/obj/" + std::to_string(attempt);
    Duration delay = jittered_retry_delay(ms(250 * attempt), key, attempt);
    EXPECT_GE(delay, ms(250 * attempt));
    // The quarter is rounded down: attempt 1 has a base of 250 ms and may reach 312, attempt 2 a
    // base of 500 ms and may reach 625.
    EXPECT_LE(delay, ms(250 * attempt + 250 * attempt / 4));
    // The same base, key and attempt give the same delay again, so the jitter comes from its
    // inputs and not from a random source.
    EXPECT_EQ(delay, jittered_retry_delay(ms(250 * attempt), key, attempt));
  }
}

TEST(ClockTest, ElapsedNeverGoesNegative) {
  const Duration now = unix_now();
  // The clock moves on between the two readings, so the result is 5000 ms or a little more; a
  // minute is allowed for a stalled machine.
  EXPECT_LE(elapsed_since(now.saturating_sub(ms(5000))), ms(60000));
  EXPECT_GE(elapsed_since(now.saturating_sub(ms(5000))), ms(5000));
  // A start ahead of the clock (the clock went back) is no time at all.
  EXPECT_EQ(elapsed_since(now.saturating_add(ms(3600000))), Duration::zero());
  // The extreme start must give zero too: an unsigned subtraction would wrap to a huge elapsed
  // time.
  EXPECT_EQ(elapsed_since(Duration::max()), Duration::zero());
}

TEST(SignedRequestTransportErrorTest, Table) {
  const std::string plain = "The object-store request failed before receiving a response";
  const std::string browser =
      "The browser blocked the object-store request before receiving a response. This is usually "
      "caused by object-store configuration, a browser network policy, or an expired signed URL";
  struct Case {
    std::string label;
    TransportMethod method;
    std::string text;
    std::string expected;
  };
  // The original error's text picks the opening sentence and the method picks the verb, whatever
  // the label says: the POST row is labelled "upload intent" yet reads "make a request". The match
  // is case-sensitive, so "typeerror" in the last row keeps the plain sentence.
  const Case cases[] = {
      {"upload chunk", TransportMethod::kPut, "reset",
       plain + ". Client error: upload chunk failed while trying to upload. Original error: reset"},
      {"download chunk", TransportMethod::kGet, "TypeError: x",
       browser + ". Client error: download chunk failed while trying to download. Original error: TypeError: x"},
      {"upload intent", TransportMethod::kPost, "Failed to fetch",
       browser + ". Client error: upload intent failed while trying to make a request. Original error: Failed to fetch"},
      {"download pack", TransportMethod::kGet, "typeerror",
       plain + ". Client error: download pack failed while trying to download. Original error: typeerror"},
  };
  for (const auto& c : cases) {
    auto error = signed_request_transport_error(c.label, c.method, VolumeClientError::transport(c.text));
    EXPECT_TRUE(error.is_transport());
    EXPECT_EQ(error.message(), c.expected);
  }
  // Errors of other kinds come back unchanged, even when their text holds one of the phrases that
  // select the browser sentence.
  auto rpc = VolumeClientError::rpc(StatusCode::kNotFound, "TypeError");
  EXPECT_EQ(signed_request_transport_error("x", TransportMethod::kGet, rpc), rpc);
  auto decode = VolumeClientError::decode("Failed to fetch");
  EXPECT_EQ(signed_request_transport_error("x", TransportMethod::kGet, decode), decode);
}

// The aliases of this fixture give TEST_F a suite name for each subject while sharing one fixture
// type.
class AsyncTest : public AsyncFixture {};

using ThrottleTest = AsyncTest;

TEST_F(ThrottleTest, NewThrottleIsOpen) {
  Throttle throttle;
  auto start = std::chrono::steady_clock::now();
  run(throttle.wait_turn());
  // A closed throttle would wait for seconds; a loaded machine may take
  // tens of milliseconds to run the call at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(throttle.resume_at().as_millis(), 0u);
}

TEST_F(ThrottleTest, ResumeTimeOnlyMovesLater) {
  for (auto order : {std::pair{30000, 1000}, std::pair{1000, 30000}}) {
    Throttle throttle;
    // Read before the calls, and compared with a second reading after them, so that the throttle's
    // own clock readings must lie in between.
    std::uint64_t before = unix_now().as_millis();
    throttle.observe_rate_limit(ms(order.first));
    throttle.observe_rate_limit(ms(order.second));
    std::uint64_t resume = throttle.resume_at().as_millis();
    EXPECT_GE(resume, before + 30000);
    EXPECT_LE(resume, unix_now().as_millis() + 30000);
  }
}

TEST_F(ThrottleTest, ConcurrentAdvancesKeepTheLatest) {
  Throttle throttle;
  std::uint64_t before = unix_now().as_millis();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&throttle, t] {
      // The values stay below the modulus: the largest is 999 * 37 + 7 * 101 = 37670, from the
      // last call of the last thread. Every other call must leave that later time in place,
      // however the threads interleave.
      for (int i = 0; i < 1000; ++i) throttle.observe_rate_limit(ms(static_cast<std::uint64_t>((i * 37 + t * 101) % 50000)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t largest = 0;
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 1000; ++i) largest = std::max<std::uint64_t>(largest, (i * 37 + t * 101) % 50000);
  }
  EXPECT_GE(throttle.resume_at().as_millis(), before + largest);
  EXPECT_LE(throttle.resume_at().as_millis(), unix_now().as_millis() + largest);
}

TEST_F(ThrottleTest, HugeDelaysSaturateAndStillWait) {
  Throttle throttle;
  throttle.observe_rate_limit(ms(kMax));
  // Current time plus the largest delay stops at the maximum; the 5 ms observed next must not pull
  // it back.
  EXPECT_EQ(throttle.resume_at().as_millis(), kMax);
  throttle.observe_rate_limit(ms(5));
  EXPECT_EQ(throttle.resume_at().as_millis(), kMax);
  // Neither the throttle nor a plain sleep may wrap to an immediate wake-up.
  auto waited = run(platform::timeout(Duration::from_millis(100), throttle.wait_turn()));
  // No value means the timeout ended the wait, so the throttle was still closed after 100 ms.
  EXPECT_FALSE(waited.has_value());
  auto slept = run(platform::timeout(Duration::from_millis(100), platform::sleep(ms(kMax))));
  EXPECT_FALSE(slept.has_value());
  // A delay just short of the maximum, which special handling of the exact maximum alone would let
  // through to an overflow.
  auto slept_less = run(platform::timeout(Duration::from_millis(100), platform::sleep(ms(kMax - 1000))));
  EXPECT_FALSE(slept_less.has_value());
}

// The move comes well before the first wait ends, also on a loaded machine
// where a timer's completion may come late.
TEST_F(ThrottleTest, WaitTurnSleepsAgainWhenMovedLater) {
  auto throttle = std::make_shared<Throttle>();
  throttle->observe_rate_limit(ms(250));
  auto start = std::chrono::steady_clock::now();
  run([](std::shared_ptr<Throttle> t) -> asio::awaitable<void> {
    // The throttle is passed as a parameter because a coroutine copies its parameters into its
    // frame, while captures stay in the lambda object, here a temporary gone before the spawned
    // coroutine ends.
    auto mover = platform::spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Throttle> t) -> asio::awaitable<void> {
      co_await platform::sleep(ms(20));
      t->observe_rate_limit(ms(400));
    }(t));
    co_await t->wait_turn();
    co_await mover.join();
  }(throttle));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The move at about 20 ms sets the resume time to about 420 ms after the start. A wait that did
  // not look again after its first sleep would return near 250 ms; the bound sits 10 ms early to
  // allow for clock rounding.
  EXPECT_GE(elapsed, 410ms);
  EXPECT_LT(elapsed, 1500ms);
}

using ParallelForTest = AsyncTest;

struct Event {
  std::string what;
  int item;
};

TEST_F(ParallelForTest, NoItemsGiveAnEmptyList) {
  auto result = run(parallel_for(std::vector<int>{}, 4, [](int) -> asio::awaitable<VolumeResult<int>> {
    co_return 1;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

TEST_F(ParallelForTest, LimitZeroRunsOneAfterAnother) {
  auto events = std::make_shared<std::vector<Event>>();
  auto result = run(parallel_for(std::vector<int>{0, 1, 2}, 0, [events](int i) -> asio::awaitable<VolumeResult<int>> {
    events->push_back({"start", i});
    // Sleeps of 20, 15 and 10 ms: if items overlapped, the start and end events would no longer
    // come in strict pairs.
    co_await platform::sleep(ms(20 - 5 * i));
    events->push_back({"end", i});
    co_return i * 10;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<int>{0, 10, 20}));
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
  // B is done after about 20 ms, but its result keeps its place in the window until A's is taken
  // at about 150 ms. A limit that counted only running items would start C right after B's end.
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
    // Uneven sleeps of 0 to 10 ms make items finish out of order, yet the results must still come
    // back in input order.
    co_await platform::sleep(ms(static_cast<std::uint64_t>((i * 7) % 11)));
    --*live;
    co_return i;
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, items);
  // Equality checks both sides: the limit is never exceeded, and the window is really filled.
  EXPECT_EQ(*peak, 7);
}

TEST_F(ParallelForTest, EarliestFailingItemWins) {
  // Item 3 (index 2) fails first; item 2 (index 1) fails later: item 2's
  // error is the one returned.
  auto result = run(parallel_for(std::vector<int>{0, 1, 2}, 3, [](int i) -> asio::awaitable<VolumeResult<int>> {
    if (i == 0) co_return 0;
    if (i == 2) co_return std::unexpected(VolumeClientError::transport("item 3"));
    // The later item has failed long before this sleep ends. Its failure must not cancel this
    // earlier item, or the error returned would depend on timing.
    co_await platform::sleep(ms(80));
    co_return std::unexpected(VolumeClientError::transport("item 2"));
  }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "item 2");
}

TEST_F(ParallelForTest, FailureCancelsAndAwaitsOutstandingItems) {
  auto finished = std::make_shared<std::vector<int>>();
  auto started = std::make_shared<int>(0);
  struct Mark {
    std::shared_ptr<std::vector<int>> out;
    int i;
    // Runs when the item's coroutine frame unwinds, so it counts cancelled items as well as those
    // that return.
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Items 0 to 2 fill the window; after the failure at about 30 ms no further item may start.
  EXPECT_EQ(*started, 3);
  // Every started item has unwound before parallel_for returned.
  EXPECT_EQ(finished->size(), 3u);
}

TEST_F(ParallelForTest, ExceptionsBecomeErrors) {
  auto result = run(parallel_for(std::vector<int>{0, 1}, 2, [](int i) -> asio::awaitable<VolumeResult<int>> {
    // The exception leaves the item's coroutine, and parallel_for has to turn it into an error
    // result instead of letting it escape through run().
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
  auto outcome = run([](std::shared_ptr<int> finished) -> asio::awaitable<bool> {
    auto r = co_await platform::timeout(
        Duration::from_millis(50),
        parallel_for(std::vector<int>{0, 1, 2, 3}, 2, [finished](int) -> asio::awaitable<VolumeResult<int>> {
          Mark mark{finished};
          co_await platform::sleep(ms(10000));
          co_return 0;
        }));
    co_return r.has_value();
  }(finished));
  EXPECT_FALSE(outcome);
  // Two items had started when the timeout struck, and both have unwound by the time run()
  // returns; the other two never started.
  EXPECT_EQ(*finished, 2);
}

}  // namespace
}  // namespace zorbe::volume
