/*
 * Pins down the arithmetic of a duration, held as whole seconds plus nanoseconds below one second,
 * at the edges of its 64-bit range. Sums, products and unit counts that do not fit stop at the
 * largest value, and subtraction stops at zero. The later tests cover the passage to and from
 * std::chrono, where ticks are signed and waits are capped, then ordering and text.
 */
#include "zorbe/platform/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

// Limit of both the seconds part and the 64-bit unit counts, so one step beyond it must saturate.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DurationTest, MillisSplitIntoSecondsAndNanos) {
  struct Case {
    std::uint64_t ms;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  // The last case splits 18446744073709551615 ms into 18446744073709551 s and 615 ms; 615 *
  // 1'000'000 still fits in 32 bits.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1'000'000}, Case{999, 0, 999'000'000},
                        Case{1000, 1, 0}, Case{1001, 1, 1'000'000},
                        Case{kMax, kMax / 1000, static_cast<std::uint32_t>(kMax % 1000) * 1'000'000}}) {
    Duration d = Duration::from_millis(c.ms);
    EXPECT_EQ(d.secs(), c.secs) << c.ms;
    EXPECT_EQ(d.subsec_nanos(), c.nanos) << c.ms;
    EXPECT_EQ(d.as_millis(), c.ms) << c.ms;
  }
}

TEST(DurationTest, WholeUnitsAreExactUpToTheLimit) {
  // 18446744073709551 s is 18446744073709551000 ms: still below 2^64.
  EXPECT_EQ(Duration::from_secs(kMax / 1000).as_millis(), kMax / 1000 * 1000);
  // One second more makes 18446744073709552000 ms, which is past 2^64 - 1.
  EXPECT_EQ(Duration::from_secs(kMax / 1000 + 1).as_millis(), kMax);
  EXPECT_EQ(Duration::from_nanos(kMax).as_nanos(), kMax);
  EXPECT_EQ(Duration::from_secs(kMax / 1'000'000'000).as_nanos(), kMax / 1'000'000'000 * 1'000'000'000);
  // The sum itself is representable, as 18446744073 s and 709551616 ns; its nanosecond count is
  // 2^64 and has to stop at the limit.
  EXPECT_EQ(Duration::from_nanos(kMax).saturating_add(Duration::from_nanos(1)).as_nanos(), kMax);
}

TEST(DurationTest, NanosCarryIntoSeconds) {
  Duration d(5, 2'500'000'000u);
  EXPECT_EQ(d.secs(), 7u);
  EXPECT_EQ(d.subsec_nanos(), 500'000'000u);
  // The carried second has no room above kMax, so construction saturates as well; wrapping would
  // leave zero seconds.
  EXPECT_EQ(Duration(kMax, 1'000'000'000u), Duration::max());
}

TEST(DurationTest, AdditionSaturates) {
  EXPECT_EQ(Duration::from_secs(kMax).saturating_add(Duration::from_millis(1000)), Duration::max());
  // Each operand is 2^63 s, so an unchecked sum would wrap to exactly zero.
  EXPECT_EQ(Duration::from_secs(kMax / 2 + 1).saturating_add(Duration::from_secs(kMax / 2 + 1)), Duration::max());
  EXPECT_EQ(Duration::max().saturating_add(Duration::from_nanos(1)), Duration::max());
  // The seconds alone fit here; the overflow comes from the carry of the nanoseconds.
  EXPECT_EQ(Duration(kMax, 999'999'999).saturating_add(Duration(0, 1)), Duration::max());
  EXPECT_EQ(Duration(1, 600'000'000).saturating_add(Duration(2, 500'000'000)), Duration(4, 100'000'000));
}

TEST(DurationTest, SubtractionStopsAtZero) {
  EXPECT_EQ(Duration::from_millis(5).saturating_sub(Duration::from_millis(7)), Duration::zero());
  // 100 ns minus 200 ns borrows a second: 1'000'000'100 - 200 = 999'999'900 ns, and 3 - 1 - 1 = 1
  // s.
  EXPECT_EQ(Duration(3, 100).saturating_sub(Duration(1, 200)), Duration(1, 999'999'900));
}

TEST(DurationTest, MultiplicationSaturates) {
  EXPECT_EQ(Duration::from_millis(1500).saturating_mul(3), Duration::from_millis(4500));
  // The seconds product is exactly kMax, and the seconds carried from kMax nanoseconds push it
  // over.
  EXPECT_EQ(Duration(1, 1).saturating_mul(kMax), Duration::max());
  // The nanosecond product is about 10^18, so it needs 64 bits before it is split into seconds.
  EXPECT_EQ(Duration(0, 999'999'999).saturating_mul(1'000'000'000), Duration(999'999'999, 0));
  EXPECT_EQ(Duration::from_secs(kMax / 2 + 1).saturating_mul(2), Duration::max());
  EXPECT_EQ(Duration::from_secs(7).saturating_mul(0), Duration::zero());
}

TEST(DurationTest, MillisOfHugeDurationSaturate) {
  EXPECT_EQ(Duration::max().as_millis(), kMax);
  EXPECT_EQ(Duration::max().as_nanos(), kMax);
  EXPECT_EQ(Duration(3, 5).as_nanos(), 3'000'000'005u);
}

// The fault this guards against: a u64 millisecond count converted straight
// to std::chrono overflows its signed tick and becomes a negative or zero
// wait, so a "wait forever" fires at once.
TEST(DurationTest, ChronoConversionNeverGoesNegativeOrZero) {
  for (std::uint64_t ms : {std::uint64_t{1}, std::uint64_t{1} << 40, std::uint64_t{1} << 53,
                           std::uint64_t{9'223'372'036'854'775ull}, kMax / 2, kMax - 1, kMax}) {
    auto c = Duration::from_millis(ms).to_chrono();
    EXPECT_GT(c.count(), 0) << ms;
    EXPECT_LE(c, Duration::max_wait().to_chrono()) << ms;
    // Below the cap the conversion must be exact, not merely positive.
    if (Duration::from_millis(ms) < Duration::max_wait()) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(c).count(),
                static_cast<std::int64_t>(ms));
    }
  }
}

TEST(DurationTest, DeadlinesClampToTheFarFuture) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto far = Duration::from_millis(kMax).deadline_from(now);
  EXPECT_GT(far, now + std::chrono::hours(24 * 365 * 50));
  // Both inputs lie beyond the cap, so they clamp to the same wait and give the same deadline.
  EXPECT_EQ(Duration::max().deadline_from(now), far);
  // Even starting next to the clock's end there is no wrap-around.
  auto late = Clock::time_point::max() - std::chrono::hours(1);
  // The bound lets a clamped deadline fall up to a day before the start, but a wrap to a negative
  // time would miss it by far.
  EXPECT_GE(Duration::from_secs(10).deadline_from(late), late - std::chrono::hours(24));
  EXPECT_EQ(Duration::from_millis(250).deadline_from(now), now + std::chrono::milliseconds(250));
}

TEST(DurationTest, FromChronoClampsNegativeToZero) {
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration::zero());
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(1500)), Duration::from_millis(1500));
}

TEST(DurationTest, Ordering) {
  EXPECT_LT(Duration(1, 5), Duration(1, 6));
  // Seconds decide first, and nanoseconds matter only when the seconds are equal.
  EXPECT_LT(Duration(1, 999'999'999), Duration(2, 0));
  EXPECT_EQ(Duration::from_secs(2), Duration::from_millis(2000));
}

TEST(DurationTest, Text) {
  EXPECT_EQ(Duration::zero().to_string(), "0ns");
  // 250 ms prints in milliseconds, while 1500 ms moves to seconds with a fraction and no trailing
  // zeros.
  EXPECT_EQ(Duration::from_millis(250).to_string(), "250ms");
  EXPECT_EQ(Duration::from_millis(1500).to_string(), "1.5s");
}

}  // namespace
}  // namespace zorbe::platform
