/*
 * Tests how requests to signed URLs are retried, first as plain functions and then as a whole loop
 * against a fake HTTP server. The function tests feed in a status and a tally and compare the
 * resulting step, so they need no waiting. The loop tests script the server's answers, then check
 * the result, the requests that arrived, the URL refreshes and the captured warnings. Three
 * budgets run through both: one refresh for a rejected URL, a number of attempts, and a separate
 * number of rate-limit backoffs that applies when the policy has a throttle.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "async_fixture.h"
#include "transport/signed_request.h"
#include "volume_fake.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/wall_clock.h"

namespace zorbe::volume {
namespace {

namespace log = platform::log;
using testing::FakeHttpServer;
using namespace test;

TEST(SignedRequestHelpersTest, RateLimitBackoffsAndHeaders) {
  // The wait doubles from one second and stops at 30: n = 4 gives 16000, and n = 5 would give
  // 32000 but is capped to 30000.
  const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::uint64_t n = 0; n < 8; ++n) EXPECT_EQ(rate_limit_backoff(n).as_millis(), expected[n]) << n;
  // The largest n must still give the cap, so the doubling may not overflow or wrap to a short
  // wait.
  EXPECT_EQ(rate_limit_backoff(std::numeric_limits<std::uint64_t>::max()).as_millis(), 30000u);
  EXPECT_EQ(octet_stream_headers(), (HeaderList{{"content-type", "application/octet-stream"}}));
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
  // The method picks the verb: put uploads, get downloads, post makes a request. The error text
  // picks the opening: "TypeError" and "Failed to fetch" lead to the browser wording, and the
  // lower-case "typeerror" shows that the match is case-sensitive.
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
  // Errors of other kinds come back unchanged, even when their text would have matched the browser
  // wording.
  auto rpc = VolumeClientError::rpc(StatusCode::kNotFound, "TypeError");
  EXPECT_EQ(signed_request_transport_error("x", TransportMethod::kGet, rpc), rpc);
  auto decode = VolumeClientError::decode("Failed to fetch");
  EXPECT_EQ(signed_request_transport_error("x", TransportMethod::kGet, decode), decode);
}

// The decision after each answer, given the tally before it. Limits: 3
// attempts, and 2 rate-limit backoffs when there is a throttle.
TEST(SignedRequestHelpersTest, RetryStepByAnswerAndTally) {
  const std::string url = "https://store.example/o?sig=1";
  // Builds a response that did arrive; without the second argument it carries no retry-after, so
  // the step has to compute its own wait.
  auto answer = [](std::uint16_t status, std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
    TransportResponse response;
    response.status = status;
    if (retry_after_ms) response.retry_after = Duration::from_millis(*retry_after_ms);
    response.body = platform::share_bytes("");
    return VolumeResult<TransportResponse>(std::move(response));
  };
  // The delay depends on nothing but its arguments, so the same URL and attempt number reproduce
  // the exact wait. The base is 250 ms for the first attempt and 500 ms for the second.
  auto jitter = [&](std::uint64_t n) { return platform::jittered_retry_delay(Duration::from_millis(250 * n), url, n); };
  auto retry = [](Duration d) { return VolumeRetryDecision::retry_after(d); };
  auto fail = [](std::string text) { return VolumeRetryDecision::fail(VolumeClientError::transport(std::move(text))); };
  const VolumeResult<TransportResponse> dropped = std::unexpected(VolumeClientError::transport("reset"));
  const auto done = VolumeRetryDecision::done();
  struct Case {
    std::string name;
    bool throttled;
    SignedRetryTally before;
    VolumeResult<TransportResponse> sent;
    // In order: the decision, the tally afterwards, how far to move the throttle if at all, and
    // whether a 503 is about to be retried.
    SignedRetryStep expected;
  };
  // Tallies read as attempts, then backoffs. A 503 at {1, 0} with retry-after 2000 becomes attempt
  // 2 of 3 and waits 2 s in place of the jittered delay. A throttled 429 at {0, 1} leaves the
  // attempts at 0, raises the backoffs to 2 and puts its 2 s into the throttle, so the decision
  // itself has zero delay. At {0, 2} the backoffs are used up, and the step fails with the tally
  // unchanged.
  const std::vector<Case> cases = {
      {"2xx", false, {1, 1}, answer(204), {done, {1, 1}, std::nullopt, false}},
      {"503 retried", false, {0, 0}, answer(503), {retry(jitter(1)), {1, 0}, std::nullopt, true}},
      {"503 retry-after wins", false, {1, 0}, answer(503, 2000),
       {retry(Duration::from_secs(2)), {2, 0}, std::nullopt, true}},
      {"503 on the last attempt", false, {2, 0}, answer(503),
       {fail("download chunk failed: HTTP 503 after 3 attempts"), {3, 0}, std::nullopt, false}},
      {"other status retried silently", false, {1, 0}, answer(404), {retry(jitter(2)), {2, 0}, std::nullopt, false}},
      {"other status on the last attempt", false, {2, 0}, answer(404),
       {fail("download chunk failed: HTTP 404"), {3, 0}, std::nullopt, false}},
      // A rejection reaching the rule already had its one refresh.
      {"rejection is an ordinary failure", false, {0, 0}, answer(401), {retry(jitter(1)), {1, 0}, std::nullopt, false}},
      {"429 without throttle", false, {0, 0}, answer(429), {retry(jitter(1)), {1, 0}, std::nullopt, false}},
      {"429 moves the throttle", true, {1, 0}, answer(429),
       {retry(Duration::zero()), {1, 1}, Duration::from_secs(1), false}},
      {"429 backoff doubles", true, {0, 1}, answer(429),
       {retry(Duration::zero()), {0, 2}, Duration::from_secs(2), false}},
      {"429 retry-after uncapped", true, {0, 0}, answer(429, 120000),
       {retry(Duration::zero()), {0, 1}, Duration::from_secs(120), false}},
      {"429 past the backoffs", true, {0, 2}, answer(429),
       {fail("download chunk failed: HTTP 429 after 2 rate-limit backoffs"), {0, 2}, std::nullopt, false}},
      {"send failure on the last attempt", false, {2, 0}, dropped,
       {VolumeRetryDecision::fail(signed_request_transport_error("download chunk", TransportMethod::kGet,
                                                                VolumeClientError::transport("reset"))),
        {3, 0}, std::nullopt, false}},
      {"send failure retried", false, {0, 0}, dropped, {retry(jitter(1)), {1, 0}, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The presence of a throttle decides how a 429 is counted. Without one, the backoff limit of 2
    // plays no part and the 429 costs an attempt.
    SignedRetryPolicy policy{3, c.throttled ? std::make_shared<platform::Throttle>() : nullptr, 2};
    SignedRetryStep step = signed_retry_step("download chunk", TransportMethod::kGet, policy, c.before, url, c.sent);
    EXPECT_TRUE(step.decision == c.expected.decision)
        << (step.decision.is_fail() ? step.decision.error().to_string()
            : step.decision.is_retry() ? step.decision.delay().to_string() : "done");
    EXPECT_EQ(step.tally.attempts, c.expected.tally.attempts);
    EXPECT_EQ(step.tally.rate_limit_backoffs, c.expected.tally.rate_limit_backoffs);
    EXPECT_EQ(step.rate_limit, c.expected.rate_limit);
    EXPECT_EQ(step.unavailable, c.expected.unavailable);
  }
  // max_chunk_retries 0 allows one attempt.
  SignedRetryStep single = signed_retry_step("upload intent", TransportMethod::kPut, SignedRetryPolicy{0, nullptr, 0},
                                             {}, url, answer(503));
  // The limit counts attempts in total, not extra tries after the first: 3 fails at the third
  // attempt, and 0 behaves like 1.
  EXPECT_TRUE(single.decision == fail("upload intent failed: HTTP 503 after 1 attempts"));
}

// Runs real requests through a client bound to a fake server, with the log captured so that tests
// can compare warnings and search for the signature.
class SignedRequestTest : public AsyncFixture {
 protected:
  void SetUp() override { log::set_sink(sink); }
  // Detaches the sink, so that logging after this test no longer reaches its capture.
  void TearDown() override { log::set_sink(nullptr); }

  // The signed URL of `path`; its query is the secret that must never
  // show up in a text.
  std::string signed_url(std::string_view path) { return server.url(path) + "?X-Signature=s3cr3t"; }

  // Runs the whole retry loop to its end and returns its result. `fresh` is what the URL refresher
  // answers; an error in it simulates a failed refresh.
  VolumeResult<TransportResponse> send(std::string_view label, SignedRequest request, SignedRetryPolicy policy,
                                       VolumeResult<std::string> fresh = std::string()) {
    // A left-out argument stands for the usual fresh URL. It is filled in here because the URL
    // depends on the running server.
    if (fresh && fresh->empty()) *fresh = signed_url("/fresh");
    // Captures `fresh` by value and counts on the fixture, which outlives the blocking run below.
    UrlRefresher refresh = [this, fresh]() -> asio::awaitable<VolumeResult<std::string>> {
      ++refreshes;
      co_return fresh;
    };
    return run(signed_request_with_retry(client.transport(), label, std::move(request), std::move(refresh), std::move(policy)));
  }

  SignedRequest get() { return SignedRequest{TransportMethod::kGet, signed_url("/obj"), {}, nullptr}; }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  // Must stay declared before the client, whose initializer asks the server for its URL.
  FakeHttpServer server;
  VolumeClient client{server.url("/"), BearerSession("tok")};
  std::shared_ptr<platform::HttpClient> http_client() override { return client.transport().client(); }
  std::atomic<int> refreshes = 0;
};

// The outcome of each status sequence; waits are checked separately.
TEST_F(SignedRequestTest, PolicyByStatus) {
  struct Case {
    std::string name;
    // The last answer repeats when the list runs out, so a single 404 serves both attempts of a
    // case with limit 2.
    std::vector<std::string> answers;  // for /obj; /fresh answers 200 "fresh"
    std::uint64_t max_chunk_retries;
    bool throttle;
    std::uint64_t max_rate_limit_backoffs;
    bool refresh_fails;
    // Counts requests to both paths: a rejected request followed by a successful one on the fresh
    // URL makes 2.
    std::size_t requests;
    int refreshes;
    std::string error;  // empty: success
    std::vector<std::string> warnings;
  };
  // A rejected URL leads to one refresh; if that fails, its error is returned as it is and no
  // second request goes out. With two backoffs allowed, a repeated 429 takes three requests: two
  // are absorbed with a warning each, and the third fails. In the last case the limit is one
  // attempt, yet the request after the 429 is still sent, because the absorbed 429 did not use
  // that attempt up.
  const std::vector<Case> cases = {
      {"2xx", {bytes_answer("body", 206)}, 3, false, 0, false, 1, 0, "", {}},
      {"rejected then fresh URL", {status(401)}, 3, false, 0, false, 2, 1, "",
       {"download chunk signed URL rejected status=401 refreshing"}},
      {"400 and 403 refresh too", {status(400)}, 3, false, 0, false, 2, 1, "",
       {"download chunk signed URL rejected status=400 refreshing"}},
      {"refresh fails", {status(403)}, 3, false, 0, true, 1, 1, "transport error: no URL",
       {"download chunk signed URL rejected status=403 refreshing"}},
      {"503 with one attempt", {status(503)}, 0, false, 0, false, 1, 0, "transport error: download chunk failed: HTTP 503 after 1 attempts",
       {}},
      {"404 is retried to the limit", {status(404)}, 2, false, 0, false, 2, 0, "transport error: download chunk failed: HTTP 404", {}},
      {"429 without throttle is an ordinary failure", {status(429)}, 2, false, 0, false, 2, 0,
       "transport error: download chunk failed: HTTP 429", {}},
      {"429 with no backoffs allowed", {status(429)}, 3, true, 0, false, 1, 0,
       "transport error: download chunk failed: HTTP 429 after 0 rate-limit backoffs", {}},
      {"429 retry-after 0 absorbed up to the limit", {status(429, R"([["retry-after", "0"]])")}, 3, true, 2, false, 3, 0,
       "transport error: download chunk failed: HTTP 429 after 2 rate-limit backoffs",
       {"download chunk rate limited status=429 backoff_ms=0", "download chunk rate limited status=429 backoff_ms=0"}},
      {"429 then 2xx", {status(429, R"([["retry-after", "0"]])"), status(200)}, 1, true, 8, false, 2, 0, "",
       {"download chunk rate limited status=429 backoff_ms=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(routes({route("GET", "/obj", c.answers), route("GET", "/fresh", {bytes_answer("fresh")})}));
    refreshes = 0;
    // The sink keeps collecting across cases, so the lines from this index on are the ones that
    // belong to the current case.
    auto before = sink->lines().size();
    // Each case gets its own throttle; a shared one would carry a wait from one case into the
    // next.
    SignedRetryPolicy policy{c.max_chunk_retries, c.throttle ? std::make_shared<platform::Throttle>() : nullptr,
                             c.max_rate_limit_backoffs};
    auto result = send("download chunk", get(), policy,
                       c.refresh_fails ? VolumeResult<std::string>(std::unexpected(VolumeClientError::transport("no URL")))
                                       : VolumeResult<std::string>(std::string()));
    // The log starts afresh with each script, so the size is the count for this case alone.
    EXPECT_EQ(server.log().requests.size(), c.requests);
    EXPECT_EQ(refreshes.load(), c.refreshes);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    auto lines = sink->lines();
    std::vector<std::string> warnings;
    for (auto i = before; i < lines.size(); ++i) {
      if (lines[i].first == log::Level::kWarn) warnings.push_back(lines[i].second);
    }
    // 503 lines carry jittered numbers; compared by prefix there.
    std::erase_if(warnings, [](const std::string& w) { return w.find(" unavailable attempt=") != std::string::npos; });
    EXPECT_EQ(warnings, c.warnings);
  }
}

// The first 401 spends the one refresh and is not counted as an attempt. A 401 from the fresh URL
// is then an ordinary failure that uses up the three attempts.
TEST_F(SignedRequestTest, RejectedTwiceIsRetriedWithoutSecondRefresh) {
  server.script(routes({route("GET", "/obj", {status(401)}), route("GET", "/fresh", {status(401)})}));
  auto result = send("download pack", get(), SignedRetryPolicy{3, nullptr, 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "transport error: download pack failed: HTTP 401");
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 4u);  // the rejected one, then three attempts on the fresh URL
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].path, "/fresh");
  EXPECT_EQ(refreshes.load(), 1);
}

// Three 503 answers with the default limit: two jittered waits whose
// lengths follow from the URL and the attempt number.
TEST_F(SignedRequestTest, UnavailableWaitsAreJitteredThenFail) {
  server.script(routes({route("GET", "/obj", {status(503)})}));
  SignedRequest request = get();
  // Copied before the request is moved away, because the expected waits below are computed from
  // this URL.
  const std::string url = request.url;
  auto result = send("download chunk", std::move(request), SignedRetryPolicy{3, nullptr, 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "transport error: download chunk failed: HTTP 503 after 3 attempts");
  // Uses the same function and inputs as the loop, so the log lines can be compared exactly.
  const std::uint64_t first = platform::jittered_retry_delay(platform::Duration::from_millis(250), url, 1).as_millis();
  const std::uint64_t second = platform::jittered_retry_delay(platform::Duration::from_millis(500), url, 2).as_millis();
  // Jitter adds at most a quarter of the base: 250 + 62 gives 312, and 500 + 125 gives 625.
  EXPECT_GE(first, 250u);
  EXPECT_LE(first, 312u);
  EXPECT_GE(second, 500u);
  EXPECT_LE(second, 625u);
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 3u);
  // Measured from the end of one answer to the arrival of the next request, with 5 ms of slack for
  // clock rounding. There is no upper bound, since a busy machine may be slower.
  EXPECT_GE(requests[1].arrival_ms - requests[0].done_ms, first - 5.0);
  EXPECT_GE(requests[2].arrival_ms - requests[1].done_ms, second - 5.0);
  // Two warnings for three answers: the last 503 is not retried, so it shows up in the error and
  // not in the log.
  EXPECT_EQ(sink->at(log::Level::kWarn),
            (std::vector<std::string>{std::format("download chunk unavailable attempt=1/3 backoff_ms={}", first),
                                      std::format("download chunk unavailable attempt=2/3 backoff_ms={}", second)}));
}

TEST_F(SignedRequestTest, RetryAfterReplacesTheComputedWait) {
  // The header counts seconds, so "1" gives 1000 ms, well above the 250 to 312 ms that the first
  // attempt would otherwise wait.
  server.script(routes({route("GET", "/obj", {status(503, R"([["retry-after", "1"]])"), status(200)})}));
  auto result = send("download chunk", get(), SignedRetryPolicy{3, nullptr, 0});
  ASSERT_TRUE(result.has_value());
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].arrival_ms - requests[0].done_ms, 995.0);
  EXPECT_EQ(sink->at(log::Level::kWarn),
            std::vector<std::string>{"download chunk unavailable attempt=1/3 backoff_ms=1000"});
}

// A rate-limited upload moves the operation's throttle; the request
// itself waits for it at the top of its next attempt.
TEST_F(SignedRequestTest, RateLimitMovesTheSharedThrottle) {
  // This 429 names no wait, so the first backoff of 1000 ms applies.
  server.script(routes({route("PUT", "/obj", {status(429), status(201)})}));
  auto throttle = std::make_shared<platform::Throttle>();
  SignedRequest put{TransportMethod::kPut, signed_url("/obj"), octet_stream_headers(), platform::share_bytes("data")};
  // Passes a copy of the request, because the same one is sent again further down.
  auto result = send("upload chunk", put, SignedRetryPolicy{3, throttle, 8});
  ASSERT_TRUE(result.has_value());
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].arrival_ms - requests[0].done_ms, 990.0);
  // Body and headers must survive the first attempt; a retry that had consumed them would upload
  // nothing.
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, "data");
    EXPECT_EQ(r.header_values("content-type"), std::vector<std::string>{"application/octet-stream"});
  }
  EXPECT_EQ(sink->at(log::Level::kWarn),
            std::vector<std::string>{"upload chunk rate limited status=429 backoff_ms=1000"});

  // A long retry-after is taken unchanged: the throttle moves two minutes.
  server.script(routes({route("PUT", "/obj", {status(429, R"([["retry-after", "120"]])")})}));
  auto long_wait = std::make_shared<platform::Throttle>();
  // Read before the call, to give a lower bound for the time at which the throttle resumes.
  const std::uint64_t start = platform::unix_now().as_millis();
  // Calls the loop directly so that a limit can be put around it: the full wait would be 120 s,
  // and 300 ms is enough for the 429 to arrive and move the throttle.
  auto waited = runtime.block_on(platform::timeout(
      platform::Duration::from_millis(300),
      signed_request_with_retry(
          client.transport(), "upload pack", put,
          []() -> asio::awaitable<VolumeResult<std::string>> { co_return std::string("unused"); },
          SignedRetryPolicy{3, long_wait, 8})));
  // The outer value belongs to block_on and shows that the run itself finished; the inner one is
  // the timeout's result.
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());  // still waiting for its turn when cut off
  // The throttle was moved somewhere between the two clock readings, so its resume time lies
  // between start + 120000 and now + 120000. A wait capped at 30 s would fall below the lower
  // bound.
  EXPECT_GE(long_wait->resume_at().as_millis(), start + 120000);
  EXPECT_LE(long_wait->resume_at().as_millis(), platform::unix_now().as_millis() + 120000);
}

TEST_F(SignedRequestTest, SendFailuresAreDecoratedWithoutTheQuery) {
  // The server drops the connection without an answer. With a limit of one attempt, the send
  // failure comes straight back as the result.
  server.script(routes({route("GET", "/obj", {R"({"drop": true})"})}));
  auto result = send("download chunk", get(), SignedRetryPolicy{1, nullptr, 0});
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_transport());
  // Compared by prefix, because the original error after it comes from the network layer and may
  // differ between systems.
  EXPECT_TRUE(result.error().message().starts_with(
      "The object-store request failed before receiving a response. Client error: download chunk failed while "
      "trying to download. Original error: "))
      << result.error().message();
  EXPECT_EQ(server.log().requests.size(), 1u);
  // The signed query may appear neither in the error nor in captured log text of any level.
  EXPECT_EQ(result.error().message().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(sink->all_text().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace zorbe::volume
