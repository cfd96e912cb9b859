/*
 * Exercises how service calls get their authorization headers and how token lifetimes turn into
 * refresh waits. A shared slot holds the current token; interceptors built on it read the slot on
 * each call and rewrite a header list in place, failing while the slot is empty. The remaining
 * tests are table-like checks of pure helpers: header text, protobuf timestamps, wall-time
 * differences and the refresh delay. Only the slot is shared between threads, so one test reads it
 * while another thread replaces its token.
 */
#include "zorbe/service_auth/working_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zorbe/service_auth/token_provider.h"
#include "zorbe/platform/text.h"

namespace zorbe::service_auth {
namespace {

TEST(InterceptorTest, WorkingTokenReplacesEntriesAndRefusesWhileEmpty) {
  auto slot = std::make_shared<WorkingTokenSlot>();
  WorkingTokenInterceptor interceptor(slot);
  HeaderList metadata = {{"authorization", "old"}, {"x-zorbe-server", "other"}, {"k", "v"}};

  auto refused = interceptor.call(metadata);
  // Fatal, because the next lines read error(), which needs a failed result.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::StatusCode::kUnauthenticated);
  EXPECT_EQ(refused.error().message, "working token not yet available");
  EXPECT_TRUE(refused.error().metadata.empty());

  slot->set(platform::Secret("Bearer w1"));
  ASSERT_TRUE(interceptor.call(metadata));
  // List equality also fixes the order: the old entries are gone, unrelated ones keep their place,
  // and the new pair follows them.
  EXPECT_EQ(metadata, (HeaderList{{"k", "v"}, {"authorization", "Bearer w1"}, {"x-zorbe-server", "tarvex"}}));

  WorkingTokenInterceptor copy = interceptor;  // copies share the slot
  slot->set(platform::Secret("Bearer w2"));
  HeaderList fresh;
  // The copy was made before w2 was set, so getting w2 shows that the token is read at call time,
  // not captured at copy time.
  ASSERT_TRUE(copy.call(fresh));
  EXPECT_EQ(fresh.at(0).second, "Bearer w2");
}

TEST(InterceptorTest, BearerInterceptorSetsExactlyOneValueEach) {
  BearerInterceptor interceptor(platform::Secret("Bearer exchange"));
  // Two authorization entries go in and one must come out, so replacing just the first match would
  // fail here.
  HeaderList metadata = {{"authorization", "a"}, {"authorization", "b"}, {"x-zorbe-server", "s"}};
  interceptor.call(metadata);
  EXPECT_EQ(metadata, (HeaderList{{"authorization", "Bearer exchange"}, {"x-zorbe-server", "tarvex"}}));
}

TEST(InterceptorTest, ReadersSeeWholeTokensDuringRefresh) {
  auto slot = std::make_shared<WorkingTokenSlot>();
  // Each token is one repeated letter after the prefix, so a mix of two writes equals neither
  // string.
  const std::string a = "Bearer " + std::string(200, 'a');
  const std::string b = "Bearer " + std::string(200, 'b');
  // Must precede the reader: a refused call on an empty slot would count as torn.
  slot->set(platform::Secret(a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    WorkingTokenInterceptor interceptor(slot);
    while (!stop) {
      HeaderList m;
      // The failure test comes first, so m[0] is not read from a list that a refused call left
      // empty.
      if (!interceptor.call(m) || (m[0].second != a && m[0].second != b)) ++torn;
    }
  });
  for (int i = 0; i < 20000; ++i) slot->set(platform::Secret(i % 2 ? a : b));
  stop = true;
  // The join must come before torn is read and before the locals captured by reference go out of
  // scope.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(HeaderValueTest, OnlyPrintableAscii) {
  EXPECT_TRUE(platform::is_printable_ascii("Bearer abc.DEF-123_~"));
  EXPECT_TRUE(platform::is_printable_ascii(""));
  // The NUL case passes its length, since a plain C string would end at the NUL and become the
  // printable "a".
  for (std::string bad : {std::string("a\n"), std::string("a\r"), std::string("\x7f"),
                          std::string("a\0", 2), std::string("a\tb"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(platform::is_printable_ascii(bad));
  }
}

TEST(TimestampTest, Conversion) {
  const std::string context = "GetInternalWorkingToken";
  EXPECT_EQ(timestamp_to_system_time(nullptr, context).error().to_string(),
            "GetInternalWorkingToken: missing expires_at");
  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},
      {1700000000, 999999999, true},
      {-1, 0, false},
      {5, -1, false},
      {5, 1000000000, false},
      {INT64_MAX, 0, false},
      // Beyond 2262, where a nanosecond count of the system clock ends.
      {9300000000, 0, true},
      {10000000000, 0, true},
      // The ends of the Timestamp range: 0001-01-01 lies before the epoch,
      // 9999-12-31T23:59:59.999999999Z is the last valid instant.
      {-62135596800, 0, false},
      {253402300799, 999999999, true},
      {253402300800, 0, false},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    auto result = timestamp_to_system_time(&ts, context);
    EXPECT_EQ(result.has_value(), c.ok) << c.seconds << " " << c.nanos;
    if (!c.ok) {
      EXPECT_EQ(result.error().to_string(), "GetInternalWorkingToken: invalid expiration");
    } else {
      EXPECT_EQ(result->seconds, c.seconds);
      EXPECT_EQ(result->nanos, c.nanos);
    }
  }
}

TEST(TimestampTest, TimeBetweenWallTimes) {
  using platform::Duration;
  const WallTime last{WallTime::kMaxSeconds, 999999999};
  // Nanoseconds borrow from seconds: 3 - 1 = 2 s and 100 - 500 = -400 ns give 1 s and 999999600
  // ns.
  EXPECT_EQ(wall_time_between(WallTime{1, 500}, WallTime{3, 100}), Duration(1, 999999600));
  // An end before the start clamps to zero instead of going negative.
  EXPECT_EQ(wall_time_between(WallTime{3, 100}, WallTime{1, 500}), Duration::zero());
  EXPECT_EQ(wall_time_between(last, last), Duration::zero());
  EXPECT_EQ(wall_time_between(WallTime{}, last), Duration(WallTime::kMaxSeconds, 999999999));
  EXPECT_LT(WallTime::now(), last);
}

TEST(RefreshWaitTest, MarginAndFloor) {
  using platform::Duration;
  struct Case {
    Duration remaining;
    bool after_success;
    Duration wait;
  };
  const Case cases[] = {
      {Duration::from_secs(3600), true, Duration::from_secs(3300)},
      {Duration::from_millis(300500), true, Duration::from_millis(500)},
      // Short-lived tokens: half the lifetime, at least the floor.
      {Duration::from_secs(300), true, Duration::from_secs(150)},
      {Duration::from_secs(60), true, Duration::from_secs(30)},
      {Duration::from_millis(1500), true, Duration::from_secs(1)},
      {Duration::zero(), true, Duration::from_secs(1)},
      // After a failed attempt the refresh is due at once.
      {Duration::from_secs(299), false, Duration::zero()},
      {Duration::from_secs(301), false, Duration::from_secs(1)},
  };
  // After success, more than 300 s left waits for the excess, even under a second: 300.5 s gives
  // 0.5 s. Otherwise half is used, with a 1 s floor: 1.5 s halves to 0.75 s and becomes 1 s.
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_wait(c.remaining, c.after_success), c.wait) << c.remaining.to_string();
  }
}

}  // namespace
}  // namespace zorbe::service_auth
