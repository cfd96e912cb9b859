/*
 * Fixes the arithmetic of the poll delay and the mapping of status numbers from the wire. A delay
 * is the initial wait times the multiplier to the power of the poll count, held between zero and
 * the maximum. The clamp of a requested multiplier is a separate function, so delay_for is also
 * tested with multipliers that the clamp would replace.
 */
#include "zorbe/remote_call/polling.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorbe::remote_call {
namespace {

PollBackoff defaults() {
  return PollBackoff{1.7, Duration::from_millis(50), Duration::from_millis(5000)};
}

TEST(PollBackoffTest, DefaultTable) {
  // Starts at 50 ms and grows by 1.7: 50, 85, 144.5 ms and so on. At n=8 the product is about 3.49
  // s; at n=9 it would be about 5.93 s, so the 5 s maximum applies from there.
  const uint64_t expected_ns[] = {50'000'000,    85'000'000,    144'500'000,   245'650'000,
                                  417'605'000,   709'928'500,   1'206'878'450, 2'051'693'365,
                                  3'487'878'720, 5'000'000'000, 5'000'000'000};
  for (uint64_t n = 0; n < std::size(expected_ns); ++n) {
    EXPECT_EQ(defaults().delay_for(n).as_nanos(), expected_ns[n]) << "n=" << n;
  }
}

TEST(PollBackoffTest, LargeCountsAndEdges) {
  // 1.01 to the power of 64 is about 1.89, so the delay stays near 1.9 ms, far below the 1000 s
  // maximum. The equal delays from 64 on therefore come from a limit on the exponent, not from the
  // maximum.
  PollBackoff slow{1.01, Duration::from_millis(1), Duration::from_secs(1000)};
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(slow.delay_for(64), slow.delay_for(65));
  EXPECT_EQ(slow.delay_for(64), slow.delay_for(max));
  EXPECT_LT(slow.delay_for(63), slow.delay_for(64));

  PollBackoff flat{1.0, Duration::from_millis(70), Duration::from_millis(50)};
  EXPECT_EQ(flat.delay_for(0), Duration::from_millis(50));  // initial above max
  PollBackoff one{1.0, Duration::from_millis(20), Duration::from_millis(50)};
  EXPECT_EQ(one.delay_for(40), Duration::from_millis(20));

  PollBackoff zero{1.7, Duration::zero(), Duration::from_secs(5)};
  EXPECT_EQ(zero.delay_for(10), Duration::zero());

  PollBackoff huge{1e300, Duration::from_secs(1), Duration::from_secs(7)};
  EXPECT_EQ(huge.delay_for(5), Duration::from_secs(7));  // product overflows to infinity

  PollBackoff tiny{1.0, Duration(0, 0), Duration::max()};
  EXPECT_EQ(tiny.delay_for(0), Duration::zero());
  // The product is -3 s and becomes zero. Had the multiplier been clamped to 1.0 here, the delay
  // would be 1 s.
  PollBackoff negative{-3.0, Duration::from_secs(1), Duration::from_secs(9)};
  EXPECT_EQ(negative.delay_for(1), Duration::zero());  // no crash, no negative wait
}

TEST(RemoteCallStatusTest, WireValues) {
  const char* names[] = {"unspecified", "pending", "running", "completed", "failed", "expired"};
  for (int32_t v = 0; v <= 5; ++v) {
    auto status = RemoteCallStatus::from_wire(v);
    EXPECT_EQ(status.value(), v);
    EXPECT_EQ(status.name(), names[v]);
    EXPECT_NE(status.kind(), RemoteCallStatus::Kind::kUnknown);
  }
  // A number outside 0 to 5 is kept rather than refused: 7 gives kUnknown, yet value() still
  // returns 7.
  for (int32_t v : {7, -1, 9}) {
    auto status = RemoteCallStatus::from_wire(v);
    EXPECT_EQ(status.kind(), RemoteCallStatus::Kind::kUnknown);
    EXPECT_EQ(status.value(), v);
    EXPECT_EQ(status.name(), "unknown");
  }
}

TEST(PollBackoffTest, MultiplierClamp) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Anything below 1.0 or not finite becomes 1.0, which means a constant delay; 1e300 is finite
  // and stays. NaN needs its own care because it compares false with every bound.
  const std::pair<double, double> cases[] = {
      {1.7, 1.7}, {1.0, 1.0}, {0.999, 1.0}, {0.0, 1.0}, {-2.0, 1.0},
      {inf, 1.0}, {-inf, 1.0}, {nan, 1.0},  {1e300, 1e300},
  };
  for (const auto& [requested, used] : cases) {
    EXPECT_EQ(clamp_poll_backoff_multiplier(requested), used) << requested;
  }
}

}  // namespace
}  // namespace zorbe::remote_call
