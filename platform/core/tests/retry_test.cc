/*
 * Tests the two delay calculations and the loop that applies a retry decision after every attempt.
 * The calculations are checked against fixed values and bounds. For the loop, a Script plays back
 * prepared outcomes while the fixture's classifier decides between done, fail and retry. Both
 * record the attempt numbers they see, so a test can compare what ran with what was judged.
 */
#include "zorbe/platform/retry.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

TEST(RetryTest, CappedExponential) {
  struct Case {
    Duration base;
    Duration cap;
    std::uint64_t doublings;
    Duration expected;
  };
  // The delay is base times two to the power of doublings, limited by the cap: 1000 ms doubled 4
  // times is 16000 ms. One nanosecond doubled 63 times is 2^63, which still fits an unsigned
  // 64-bit count.
  const Case cases[] = {
      {ms(1000), ms(30000), 0, ms(1000)},
      {ms(1000), ms(30000), 1, ms(2000)},
      {ms(1000), ms(30000), 4, ms(16000)},
      {ms(1000), ms(30000), 5, ms(30000)},  // 32000 is over the cap
      {ms(1000), ms(30000), kMax, ms(30000)},
      {ms(1000), ms(500), 0, ms(500)},  // even the base is capped
      {Duration::zero(), ms(30000), kMax, Duration::zero()},
      {Duration::from_nanos(1), Duration::max(), 63, Duration::from_nanos(1ull << 63)},
      {Duration::from_nanos(1), Duration::max(), kMax, Duration::max()},  // saturates, never wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capped_exponential(c.base, c.cap, c.doublings), c.expected)
        << c.base.to_string() << " " << c.cap.to_string() << " " << c.doublings;
  }
}

TEST(JitterTest, WorkedValues) {
  EXPECT_EQ(jittered_retry_delay(ms(1000), "abc", 1), ms(1164));
  EXPECT_EQ(jittered_retry_delay(ms(250), "abc", 1), ms(254));
  EXPECT_EQ(jittered_retry_delay(ms(500), "abc", 2), ms(563));
  EXPECT_EQ(jittered_retry_delay(ms(0), "abc", 1), ms(0));
  EXPECT_EQ(jittered_retry_delay(ms(0), "", 7), ms(0));
  // With the largest millisecond count the base comes back unchanged, so adding the jitter must
  // not wrap round.
  EXPECT_EQ(jittered_retry_delay(ms(kMax), "abc", 1), ms(kMax));
}

TEST(JitterTest, StaysWithinAQuarterAboveTheBase) {
  for (std::uint64_t attempt = 1; attempt < 50; ++attempt) {
    std::string key = "https://store/obj/" + std::to_string(attempt);
    Duration delay = jittered_retry_delay(ms(250 * attempt), key, attempt);
    EXPECT_GE(delay, ms(250 * attempt));
    // The quarter is an integer division: for attempt 1 the range is 250 to 312 ms, as 250 / 4
    // gives 62.
    EXPECT_LE(delay, ms(250 * attempt + 250 * attempt / 4));
    // The same base, key and attempt must give the same delay again, so the jitter can't come from
    // a random source.
    EXPECT_EQ(delay, jittered_retry_delay(ms(250 * attempt), key, attempt));
  }
}

using Outcome = std::expected<int, std::string>;

// Scripted attempts: hands out `outcomes` in turn and records every attempt
// number it was called with.
struct Script {
  std::vector<Outcome> outcomes;
  std::vector<std::uint64_t> attempts;
  asio::awaitable<Outcome> operator()(std::uint64_t attempt) {
    attempts.push_back(attempt);
    // Attempts count from 1, so the first takes index 0. An attempt beyond the script makes at()
    // throw instead of inventing an outcome.
    co_return outcomes.at(attempts.size() - 1);
  }
};

class RetryLoopTest : public ::testing::Test {
 protected:
  // Retries errors after `delay` until attempt `last`; ends with "gave up"
  // when it is reached, and hands back successes as they are.
  Outcome run(Script& script, std::uint64_t last, Duration delay = Duration::zero()) {
    // The order matters: a success or "final" ends the loop even on the last allowed attempt,
    // because the limit is looked at only afterwards.
    auto classify = [&](std::uint64_t attempt, const Outcome& outcome) {
      judged.push_back(attempt);
      if (outcome) return RetryDecision<std::string>::done();
      if (outcome.error() == "final") return RetryDecision<std::string>::done();
      if (attempt >= last) return RetryDecision<std::string>::fail("gave up");
      return RetryDecision<std::string>::retry_after(delay);
    };
    // The lambda refers to the caller's script, so the attempts are recorded in that object and
    // not in a copy.
    auto result = runtime.block_on(retry_loop([&](std::uint64_t a) { return script(a); }, classify));
    EXPECT_TRUE(result.has_value());
    return *result;
  }

  Runtime runtime;
  // Grows across calls of run(), so a test that calls it repeatedly has to clear it in between.
  std::vector<std::uint64_t> judged;
};

TEST_F(RetryLoopTest, CountsFromOneAndHandsBackTheDecidedOutcome) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    std::uint64_t last;
    Outcome expected;
    std::uint64_t attempts;
  };
  const std::vector<Case> cases = {
      {"first attempt succeeds", {1}, 3, 1, 1},
      {"success after two errors", {std::unexpected("a"), std::unexpected("b"), 7}, 3, 7, 3},
      {"done hands back an error unchanged", {std::unexpected("a"), std::unexpected("final")}, 3,
       std::unexpected("final"), 2},
      {"fail replaces the last error", {std::unexpected("a"), std::unexpected("b")}, 2, std::unexpected("gave up"), 2},
      {"a single allowed attempt", {std::unexpected("a")}, 1, std::unexpected("gave up"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script{c.outcomes, {}};
    judged.clear();
    EXPECT_EQ(run(script, c.last), c.expected);
    std::vector<std::uint64_t> numbers;
    // Three expected attempts give 1, 2, 3, which checks the order and the starting number along
    // with the count.
    for (std::uint64_t n = 1; n <= c.attempts; ++n) numbers.push_back(n);
    EXPECT_EQ(script.attempts, numbers);
    EXPECT_EQ(judged, numbers);  // each attempt judged once, right after it ran
  }
}

TEST_F(RetryLoopTest, SleepsTheDecidedDelayBetweenAttempts) {
  Script script{{std::unexpected("a"), std::unexpected("b"), 3}, {}};
  const auto start = std::chrono::steady_clock::now();
  // Two errors lead to two sleeps of 60 ms, hence at least 120 ms. There is no upper bound, since
  // a busy machine may take longer.
  EXPECT_EQ(run(script, 3, ms(60)), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

}  // namespace
}  // namespace zorbe::platform
