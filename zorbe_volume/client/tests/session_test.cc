/*
 * Checks which headers a bearer session sends and how it swaps its token after a server has
 * refused them. A test usually hands the refused headers to refresh_rejected, then looks at the
 * answer, at how often the refresher ran and at the header the session builds afterwards. True
 * means the request is worth resending, false that nothing could be replaced, and an error that
 * the refresher failed. Copies of a session share the token, so a test can run one copy in a
 * coroutine and inspect another.
 */
#include "zorbe/volume/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "zorbe/platform/runtime.h"
#include "transport/errors.h"
#include "transport/wire.h"

#include "async_fixture.h"

namespace zorbe::volume {
namespace {

using platform::Duration;

// A refresher that answers from a queue of outcomes after a short wait and
// counts its calls.
struct ScriptedRefresher {
  // Held through a shared pointer, so the test and the refreshers it hands out work on the same
  // queue and counter.
  struct State {
    std::mutex mutex;
    std::deque<VolumeResult<std::string>> outcomes;
    // Atomic because the tests read it without taking the mutex.
    std::atomic<int> calls = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void push(VolumeResult<std::string> outcome) {
    std::lock_guard lock(state->mutex);
    state->outcomes.push_back(std::move(outcome));
  }

  TokenRefresher refresher(std::uint64_t delay_ms = 30) const {
    // The captures live in the closure and not in the coroutine frame, so the refresher must stay
    // alive until the coroutine it started has ended.
    return [state = state, delay_ms]() -> asio::awaitable<VolumeResult<std::string>> {
      // Counted before the wait, so a call that is cut off while sleeping still counts.
      state->calls++;
      co_await platform::sleep(platform::Duration::from_millis(delay_ms));
      // Locked after the sleep, so the mutex is not held across a suspension. A call abandoned
      // during the sleep also leaves its outcome in the queue.
      std::lock_guard lock(state->mutex);
      // The queue must not be empty here: a test pushes one outcome for each call it lets finish.
      auto outcome = std::move(state->outcomes.front());
      state->outcomes.pop_front();
      co_return outcome;
    };
  }
};

class SessionTest : public AsyncFixture {};

TEST_F(SessionTest, HeaderOrder) {
  BearerSession session("tok");
  EXPECT_EQ(session.headers(), (HeaderList{{"authorization", "Bearer tok"}}));
  // Extra headers are appended as given: duplicates stay, order stays, and an extra Authorization
  // does not displace the session's own, which comes first.
  session.extra_headers = {{"x-b", "2"}, {"Authorization", "Bearer other"}, {"x-b", "3"}};
  EXPECT_EQ(session.headers(), (HeaderList{{"authorization", "Bearer tok"}, {"x-b", "2"},
                                        {"Authorization", "Bearer other"}, {"x-b", "3"}}));
  session.env_id = "env-1";
  session.server = "tarvex";
  EXPECT_EQ(session.headers(),
            (HeaderList{{"authorization", "Bearer tok"}, {"x-zorbe-env-id", "env-1"},
                     {"x-zorbe-server", "tarvex"}, {"x-b", "2"},
                     {"Authorization", "Bearer other"}, {"x-b", "3"}}));
  EXPECT_EQ(BearerSession("").headers(), (HeaderList{{"authorization", "Bearer "}}));
}

TEST(AuthorizationHeaderTest, FirstMatchIgnoringCase) {
  EXPECT_EQ(authorization_header({{"x", "1"}, {"AUTHORIZATION", "a"}, {"authorization", "b"}}), "a");
  // The whole name has to match; ending in "authorization" is not enough.
  EXPECT_EQ(authorization_header({{"x-authorization", "a"}}), std::nullopt);
  EXPECT_EQ(authorization_header({}), std::nullopt);
}

TEST_F(SessionTest, WithoutRefresherNothingIsReplaced) {
  BearerSession session("tok");
  EXPECT_FALSE(session.has_token_refresher());
  // The refused value is the current one, yet without a refresher the answer is false and not an
  // error.
  EXPECT_EQ(run(session.refresh_rejected(session.headers())), false);
  EXPECT_TRUE(run(session.refresh()).has_value());
}

// Both tasks report the same refused value. The first replaces "old" while the second waits; the
// second then finds that the token no longer matches its refused value and returns true without a
// call of its own.
TEST_F(SessionTest, ConcurrentRejectionsCallTheRefresherOnce) {
  ScriptedRefresher script;
  script.push(std::string("new"));
  BearerSession session = BearerSession("old").with_token_refresher(script.refresher(80));
  HeaderList rejected = session.headers();
  auto both = run([](BearerSession s, HeaderList h) -> asio::awaitable<std::pair<VolumeResult<bool>, VolumeResult<bool>>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = platform::spawn(ex, s.refresh_rejected(h));
    auto second = platform::spawn(ex, s.refresh_rejected(h));
    auto a = co_await first.join();
    auto b = co_await second.join();
    // Each join result wraps the task's own result, so one dereference leaves the VolumeResult.
    co_return std::pair{std::move(*a), std::move(*b)};
  }(session, rejected));
  EXPECT_EQ(both.first, true);
  EXPECT_EQ(both.second, true);
  EXPECT_EQ(script.state->calls, 1);
  EXPECT_EQ(session.headers()[0].second, "Bearer new");
}

TEST_F(SessionTest, FailedRefreshLeavesTokenAndNextWaiterTriesAgain) {
  ScriptedRefresher script;
  script.push(std::unexpected(VolumeClientError::transport("token refresher failed: boom")));
  script.push(std::string("second"));
  BearerSession session = BearerSession("old").with_token_refresher(script.refresher(50));
  HeaderList rejected = session.headers();
  auto both = run([](BearerSession s, HeaderList h) -> asio::awaitable<std::pair<VolumeResult<bool>, VolumeResult<bool>>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = platform::spawn(ex, s.refresh_rejected(h));
    // The head start decides who gets the failure: at 10 ms the first task is still inside its 50
    // ms refresh, so the second has to wait for it.
    co_await platform::sleep(platform::Duration::from_millis(10));
    auto second = platform::spawn(ex, s.refresh_rejected(h));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::pair{std::move(*a), std::move(*b)};
  }(session, rejected));
  ASSERT_FALSE(both.first.has_value());
  EXPECT_EQ(both.first.error(), VolumeClientError::transport("token refresher failed: boom"));
  EXPECT_EQ(both.second, true);
  // A failure is not passed on to the waiter. The token is still "old", so the second task's
  // refused value still matches and it makes its own call.
  EXPECT_EQ(script.state->calls, 2);
  EXPECT_EQ(session.headers()[0].second, "Bearer second");
}

TEST_F(SessionTest, EmptyTokenIsRejected) {
  ScriptedRefresher script;
  script.push(std::string(""));
  BearerSession session = BearerSession("old").with_token_refresher(script.refresher(0));
  auto result = run(session.refresh_rejected(session.headers()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::transport("token refresher returned an empty token"));
  // The answer is checked before it is stored, so the old token survives.
  EXPECT_EQ(session.headers()[0].second, "Bearer old");
}

TEST_F(SessionTest, ThrowingRefresherBecomesAnError) {
  auto calls = std::make_shared<int>(0);
  BearerSession session = BearerSession("old").with_token_refresher([calls]() -> asio::awaitable<VolumeResult<std::string>> {
    // Throws on the first call and answers on the second, which lets one session show both the
    // failure and the recovery.
    if (++*calls == 1) throw std::bad_alloc();
    co_return std::string("second");
  });
  auto failed = run(session.refresh_rejected(session.headers()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), VolumeClientError::transport("internal error: out of memory"));
  EXPECT_EQ(session.headers()[0].second, "Bearer old");
  // The refresh lock was released: the next rejection refreshes.
  EXPECT_EQ(run(session.refresh_rejected(session.headers())), true);
  EXPECT_EQ(session.headers()[0].second, "Bearer second");
}

TEST_F(SessionTest, StaleOrMissingRejectedValueResendsWithoutRefresh) {
  ScriptedRefresher script;
  BearerSession session = BearerSession("current").with_token_refresher(script.refresher());
  // The refused value differs from the current token, so another request must have replaced it
  // already and a resend is enough. Headers without an authorization value are treated alike.
  EXPECT_EQ(run(session.refresh_rejected({{"authorization", "Bearer older"}})), true);
  EXPECT_EQ(run(session.refresh_rejected({{"x-other", "1"}})), true);
  EXPECT_EQ(script.state->calls, 0);
  // The name matches in any case.
  script.push(std::string("next"));
  EXPECT_EQ(run(session.refresh_rejected({{"AUTHORIZATION", "Bearer current"}})), true);
  EXPECT_EQ(script.state->calls, 1);
}

TEST_F(SessionTest, CopiesShareTokenLockAndRefresher) {
  ScriptedRefresher script;
  script.push(std::string("fresh"));
  BearerSession plain("old");
  // Adding a refresher yields a new session and leaves plain without one, although both keep using
  // the same token.
  BearerSession original = plain.with_token_refresher(script.refresher(0));
  BearerSession copy = original;
  copy.server = "other";
  EXPECT_EQ(run(copy.refresh_rejected(original.headers())), true);
  EXPECT_EQ(original.headers()[0].second, "Bearer fresh");
  EXPECT_EQ(plain.headers()[0].second, "Bearer fresh");  // the token cell is shared too
  EXPECT_FALSE(plain.has_token_refresher());
  EXPECT_FALSE(original.server.has_value());
}

TEST_F(SessionTest, AbandonedReplacementLeavesTokenAndReleasesTheLock) {
  ScriptedRefresher script;
  script.push(std::string("never"));
  script.push(std::string("later"));
  BearerSession session = BearerSession("old").with_token_refresher(script.refresher(5000));
  // The 50 ms limit cancels the replacement in the middle of the refresher's 5000 ms sleep, before
  // a token is stored.
  auto abandoned = run(platform::timeout(Duration::from_millis(50), session.refresh_rejected(session.headers())));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(session.headers()[0].second, "Bearer old");
  // Built from a copy, so it shares the token and lock with session but answers at once. Were the
  // lock still held, the 1000 ms limit below would expire.
  auto fast = BearerSession(session).with_token_refresher([]() -> asio::awaitable<VolumeResult<std::string>> {
    co_return std::string("quick");
  });
  // The lock is free again: this replacement does not wait for the first.
  auto result = run(platform::timeout(Duration::from_millis(1000), fast.refresh_rejected(fast.headers())));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, true);
  EXPECT_EQ(session.headers()[0].second, "Bearer quick");
}

}  // namespace
}  // namespace zorbe::volume
