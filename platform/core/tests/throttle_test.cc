/*
 * Exercises a throttle whose resume time, in Unix milliseconds, is pushed later by
 * observe_rate_limit and waited for by wait_turn, along with the clock arithmetic beneath it. The
 * fixture runs each coroutine to its end from the test thread. Expected resume times are bracketed
 * by wall clock readings taken before and after the calls, so a slow machine widens the bracket
 * instead of failing the test; real waits are measured on the steady clock.
 */
#include "zorbe/platform/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/wall_clock.h"

namespace zorbe::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

TEST(ClockTest, ElapsedNeverGoesNegative) {
  const Duration now = unix_now();
  // elapsed_since reads the clock again after `now`, so the result is 5000 ms plus whatever passed
  // in between; the upper bound leaves room for a stall.
  EXPECT_LE(elapsed_since(now.saturating_sub(ms(5000))), ms(60000));
  EXPECT_GE(elapsed_since(now.saturating_sub(ms(5000))), ms(5000));
  // A start ahead of the clock (the clock went back) is no time at all.
  EXPECT_EQ(elapsed_since(now.saturating_add(ms(3600000))), Duration::zero());
  EXPECT_EQ(elapsed_since(Duration::max()), Duration::zero());
}

class ThrottleTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    EXPECT_TRUE(result.has_value());
    // With T void there is no value to move out, so the return must be dropped at compile time.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  Runtime runtime{RuntimeOptions{.worker_threads = 4}};
};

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
  // Both orders must end at the 30000 ms mark; keeping merely the last observation would fail the
  // first pair, which ends with 1000.
  for (auto order : {std::pair{30000, 1000}, std::pair{1000, 30000}}) {
    Throttle throttle;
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
      // Threads offer interleaved delays, so a check followed by a separate store could let a
      // smaller time overwrite a larger one. The largest delay is 999 * 37 + 7 * 101 = 37670,
      // below the modulus.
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
  // Added to the current time without saturation, this would wrap to a moment in the past and open
  // the throttle.
  throttle.observe_rate_limit(ms(kMax));
  EXPECT_EQ(throttle.resume_at().as_millis(), kMax);
  throttle.observe_rate_limit(ms(5));
  EXPECT_EQ(throttle.resume_at().as_millis(), kMax);
  // Neither the throttle nor a plain sleep may wrap to an immediate wake-up.
  auto waited = run(timeout(Duration::from_millis(100), throttle.wait_turn()));
  // No value means the 100 ms timeout ended first, so the wait was still pending.
  EXPECT_FALSE(waited.has_value());
  auto slept = run(timeout(Duration::from_millis(100), sleep(ms(kMax))));
  EXPECT_FALSE(slept.has_value());
  // Just under the maximum, so handling the maximum alone as a special case would not be enough:
  // adding the current time still overflows.
  auto slept_less = run(timeout(Duration::from_millis(100), sleep(ms(kMax - 1000))));
  EXPECT_FALSE(slept_less.has_value());
}

// The move comes well before the first wait ends, also on a loaded machine
// where a timer's completion may come late.
TEST_F(ThrottleTest, WaitTurnSleepsAgainWhenMovedLater) {
  auto throttle = std::make_shared<Throttle>();
  throttle->observe_rate_limit(ms(250));
  auto start = std::chrono::steady_clock::now();
  run([](std::shared_ptr<Throttle> t) -> asio::awaitable<void> {
    // The throttle comes in as a parameter, which is copied into the coroutine's frame. A capture
    // would live in the temporary lambda, gone once this statement ends while the coroutine still
    // runs.
    auto mover = spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Throttle> t) -> asio::awaitable<void> {
      co_await sleep(ms(20));
      t->observe_rate_limit(ms(400));
    }(t));
    co_await t->wait_turn();
    co_await mover.join();
  }(throttle));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The move happens at 20 ms or later and sets the resume time 400 ms on, so about 420 ms is the
  // earliest end; the bound leaves 10 ms for rounding between clocks. A wait that slept once would
  // return near 250 ms.
  EXPECT_GE(elapsed, 410ms);
  EXPECT_LT(elapsed, 1500ms);
}

}  // namespace
}  // namespace zorbe::platform
