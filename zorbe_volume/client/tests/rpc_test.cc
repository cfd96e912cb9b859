/*
 * Checks how a unary call to the volume service is sent, retried, logged and turned into a result.
 * The helper tests cover the URL, the waits and the retry decision as plain functions. The others
 * script a fake HTTP server, make one blocking call through a client, and then compare three views
 * of it: the result, the requests the server saw and the captured log lines. A script must be set
 * before the call, and both logs are read after it has returned. Waits are real, so time bounds
 * tell a retry from an immediate answer.
 */
#include "transport/rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <mutex>

#include "http_fake_process.h"
#include "operations/operations.h"
#include "volume_fake.h"
#include "zorbe/platform/log.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/volume/v2/volume.pb.h"

#include "async_fixture.h"

namespace zorbe::volume {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;
namespace pb = zorbe::volume::v2;
using testing::FakeHttpServer;

using test::CapturingSink;

// Builds an error body that can be pasted into a JSON string of the server script, which is why
// its quotes come out with a backslash before them. The arguments are inserted as they are, so
// they must contain no quotes or backslashes.
std::string connect_error(std::string_view code, std::string_view message) {
  return std::format(R"({{\"code\":\"{}\",\"message\":\"{}\"}})", code, message);
}

// Fixture with a fake server and a log sink for each test. call() blocks until the last attempt
// has ended, so everything the server and the sink hold afterwards belongs to finished work.
class RpcTest : public AsyncFixture {
 protected:
  // The log sink is global to the process, so it is set before each test and cleared after it;
  // otherwise later tests would write into a sink that belongs to this one.
  void SetUp() override { log::set_sink(sink); }
  void TearDown() override { log::set_sink(nullptr); }

  // The base URL is asked for with extra slashes at its end, so each test also depends on their
  // being trimmed before the service path is added.
  VolumeClient client(BearerSession session = BearerSession("tok")) {
    return VolumeClient(server.url("//"), std::move(session));
  }

  template <class Response, class Request>
  VolumeResult<Response> call(const VolumeClient& c, std::string_view method, Request request) {
    // Because run() blocks, a client made as a temporary in the argument list lives until the call
    // is over.
    return run(rpc<Response>(channel_of(c), method, std::move(request)));
  }

  pb::GetVolumeRequest get_volume_request() {
    pb::GetVolumeRequest request;
    request.mutable_volume()->set_name("vol");
    return request;
  }

  // The path the server must be scripted with; a request built in any other way would not match
  // it.
  std::string path(std::string_view method) {
    return std::format("/zorbe.volume.v2.VolumeService/{}", method);
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  FakeHttpServer server;
};

TEST(RpcHelpersTest, UrlRetryDelayAndRewrite) {
  // All trailing slashes of the base go, but its own path "/base" stays in front of the service
  // name.
  EXPECT_EQ(rpc_url("http://h:1/base///", "ListFiles"), "http://h:1/base/zorbe.volume.v2.VolumeService/ListFiles");
  EXPECT_EQ(rpc_url("http://h:1", "GetFile"), "http://h:1/zorbe.volume.v2.VolumeService/GetFile");
  // Attempts 0 and 1 both wait 1 second, then the wait doubles. Attempt 6 would give 32000 ms and
  // is capped at 30000.
  const std::uint64_t delays[] = {1000, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint64_t attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EQ(rpc_retry_delay(attempt), Duration::from_millis(delays[attempt]));
  }
  // Doubling this many times would overflow, so the cap has to hold without the full product being
  // computed.
  EXPECT_EQ(rpc_retry_delay(std::numeric_limits<std::uint64_t>::max()), Duration::from_millis(30000));

  auto plain = rpc_transport_error("ListFiles", 12, VolumeClientError::transport("reset"));
  EXPECT_EQ(plain.message(),
            "ListFiles could not be delivered, it failed before any response arrived. Request body was 12 "
            "bytes. Original error: reset");
  // The beginning "TypeError" selects the wording for browsers, which points to the browser's log.
  // A plain "reset" gets the general wording.
  auto browser = rpc_transport_error("GetFile", 0, VolumeClientError::transport("TypeError: x"));
  EXPECT_TRUE(browser.message().starts_with(
      "GetFile could not be delivered, the browser timed out the request before any response arrived. "
      "Check browser logs for the underlying error (e.g., TLS, proxy, or request size). Request body was 0 bytes."));
  // An error sent by the server is returned unchanged whatever its text says: a response did
  // arrive, so the delivery wording would be untrue.
  auto rpc = VolumeClientError::rpc(StatusCode::kNotFound, "Failed to fetch");
  EXPECT_EQ(rpc_transport_error("X", 1, rpc), rpc);
}

TEST(RpcHelpersTest, RetryDecisionByAttemptAndOutcome) {
  // These outcomes must outlive the table below, whose rows hold references to them.
  const VolumeResult<SharedBytes> ok = platform::share_bytes("x");
  const VolumeResult<SharedBytes> unavailable = std::unexpected(VolumeClientError::rpc(StatusCode::kUnavailable, "m"));
  const VolumeResult<SharedBytes> delivery = std::unexpected(VolumeClientError::transport("reset"));
  const VolumeResult<SharedBytes> unauthenticated =
      std::unexpected(VolumeClientError::rpc(StatusCode::kUnauthenticated, "m"));
  const VolumeResult<SharedBytes> decode = std::unexpected(VolumeClientError::decode("bad"));
  struct Case {
    std::uint64_t attempt;
    const VolumeResult<SharedBytes>& outcome;
    VolumeRetryDecision expected;
  };
  const auto done = VolumeRetryDecision::done();
  // Attempts count from 1, and the wait after attempt n is rpc_retry_delay(n): 1 second after the
  // first, 2 after the second. Only an unavailable service and a failed delivery are tried again;
  // a rejected token or an undecodable answer ends the call at the first attempt.
  const Case cases[] = {
      {1, ok, done},
      {1, unavailable, VolumeRetryDecision::retry_after(Duration::from_millis(1000))},
      {2, unavailable, VolumeRetryDecision::retry_after(Duration::from_millis(2000))},
      {3, unavailable, done},  // the last attempt hands back its error
      {1, delivery, VolumeRetryDecision::retry_after(Duration::from_millis(1000))},
      {2, delivery, VolumeRetryDecision::retry_after(Duration::from_millis(2000))},
      {3, delivery, done},
      {1, unauthenticated, done},  // the token resend happened inside the attempt
      {1, decode, done},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rpc_retry_decision(c.attempt, c.outcome) == c.expected)
        << c.attempt << " " << (c.outcome ? "ok" : c.outcome.error().to_string());
  }
}

TEST_F(RpcTest, SuccessDecodesAndLogsStartAndOk) {
  pb::GetVolumeResponse answer;
  answer.mutable_volume()->set_volume_id("vid");
  answer.mutable_volume()->set_name("vol");
  std::string bytes = answer.SerializeAsString();
  // The answer is sent as base64 because serialized Protobuf bytes need not be valid text in a
  // JSON script.
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 200, "body_b64": "{}"}}]}}])",
                            path("GetVolume"), testing::base64_encode(bytes)));
  auto session = BearerSession("tok");
  session.env_id = "env";
  session.server = "tarvex";
  session.extra_headers = {{"x-extra", "1"}};
  auto request = get_volume_request();
  auto result = call<pb::GetVolumeResponse>(client(session), "GetVolume", request);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->volume().volume_id(), "vid");
  auto seen = server.log().requests.at(0);
  EXPECT_EQ(seen.path, path("GetVolume"));
  // The body is the bare serialized message, with no frame or length prefix around it.
  EXPECT_EQ(seen.body, request.SerializeAsString());
  std::vector<std::string> names;
  for (const auto& [n, v] : seen.headers) names.push_back(n);
  // The list fixes the order as well as the names: the session's own headers come after the
  // protocol's, and the caller's extra headers after those.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "content-type", "connect-protocol-version",
                                             "authorization", "x-zorbe-env-id", "x-zorbe-server", "x-extra",
                                             "Content-Length"}));
  auto lines = sink->lines();
  // A call that succeeds at once logs two debug lines and no warning. The sizes are those of the
  // serialized messages, not of the HTTP exchange.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::pair(log::Level::kDebug, std::format("rpc GetVolume start request_bytes={}", request.ByteSizeLong())));
  EXPECT_EQ(lines[1], std::pair(log::Level::kDebug, std::format("rpc GetVolume ok response_bytes={}", bytes.size())));
}

// A Protobuf message with no fields set serializes to zero bytes, so a 200 without a body is a
// valid answer and must not be taken for a decoding error.
TEST_F(RpcTest, EmptyAnswerDecodesToEmptyMessage) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 200}}]}}])", path("DeleteRef")));
  pb::DeleteRefRequest request;
  request.set_name("r");
  auto result = call<pb::DeleteRefResponse>(client(), "DeleteRef", request);
  EXPECT_TRUE(result.has_value());
}

TEST_F(RpcTest, UndecodableAnswerIsNotRetriedOrLoggedAsFailure) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 200, "body_b64": "/w=="}}]}}])",
                            path("GetVolume")));
  auto result = call<pb::GetVolumeResponse>(client(), "GetVolume", get_volume_request());
  ASSERT_FALSE(result.has_value());
  // The request was delivered and answered, so this is neither a transport nor an RPC error. Both
  // would be logged as a warning, and this one is not.
  EXPECT_EQ(result.error().kind(), VolumeClientError::Kind::kDecode);
  EXPECT_TRUE(result.error().message().starts_with("failed to decode Protobuf message: ")) << result.error().message();
  EXPECT_EQ(server.log().requests.size(), 1u);
  EXPECT_TRUE(sink->warnings().empty());
}

TEST_F(RpcTest, NotFoundIsReturnedAfterOneRequest) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 404, "body": "{}"}}]}}])",
                            path("GetVolume"), connect_error("not_found", "no such volume")));
  auto request = get_volume_request();
  auto start = std::chrono::steady_clock::now();
  auto result = call<pb::GetVolumeResponse>(client(), "GetVolume", request);
  // The first retry would wait 1000 ms, so ending within 900 ms shows that no wait took place.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::rpc(StatusCode::kNotFound, "no such volume"));
  EXPECT_EQ(server.log().requests.size(), 1u);
  // An error that ends the call is logged once, with the size of the request and the code's name
  // in lower case.
  EXPECT_EQ(sink->warnings(), std::vector<std::string>{std::format(
                                  "rpc GetVolume failed request_bytes={} error=not_found: no such volume",
                                  request.ByteSizeLong())});
}

TEST_F(RpcTest, UnknownCodeNameIsNotRetried) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 503, "body": "{}"}}]}}])",
                            path("GetVolume"), connect_error("UNAVAILABLE", "m")));
  auto result = call<pb::GetVolumeResponse>(client(), "GetVolume", get_volume_request());
  ASSERT_FALSE(result.has_value());
  // The code names are case sensitive. The unrecognized name gives kUnknown, and the status 503,
  // which would mean unavailable without a body, is not consulted; so the call is not retried.
  EXPECT_EQ(result.error(), VolumeClientError::rpc(StatusCode::kUnknown, "m"));
  EXPECT_EQ(server.log().requests.size(), 1u);
}

TEST_F(RpcTest, UnavailableIsRetriedTwiceWithGrowingWaits) {
  // The first answer names the code in JSON, the second only by status,
  // and Retry-After is ignored.
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [
      {{"status": 500, "headers": [["retry-after", "30"]], "body": "{}"}},
      {{"status": 503}},
      {{"status": 429, "body": "{}"}}]}}])",
                            path("GetVolume"), connect_error("unavailable", "first"), connect_error("unavailable", "third")));
  auto request = get_volume_request();
  auto result = call<pb::GetVolumeResponse>(client(), "GetVolume", request);
  ASSERT_FALSE(result.has_value());
  // The caller gets the error of the last attempt, not of the first. Its HTTP status was 429, but
  // the code in the body decides.
  EXPECT_EQ(result.error(), VolumeClientError::rpc(StatusCode::kUnavailable, "third"));
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 3u);
  // Measured on the server from the end of one answer to the arrival of the next request, so the
  // time spent on the answers themselves is left out. The lower bounds allow 10 ms of timer slack
  // under the waits of 1000 and 2000 ms, and the upper bound on the first also rules out the 30
  // seconds named by the header.
  double first_wait = log.requests[1].arrival_ms - log.requests[0].done_ms;
  double second_wait = log.requests[2].arrival_ms - log.requests[1].done_ms;
  EXPECT_GE(first_wait, 990);
  EXPECT_LT(first_wait, 2500);
  EXPECT_GE(second_wait, 1990);
  EXPECT_LT(second_wait, 3500);
  // The first two attempts log that they will be repeated; the third logs the failure of the whole
  // call instead. The second line ends after the colon because a bare 503 has no message.
  EXPECT_EQ(sink->warnings(),
            (std::vector<std::string>{"rpc unavailable attempt=1/3 error=unavailable: first",
                                      "rpc unavailable attempt=2/3 error=unavailable: ",
                                      std::format("rpc GetVolume failed request_bytes={} error=unavailable: third",
                                                  request.ByteSizeLong())}));
}

TEST_F(RpcTest, DeliveryFailuresAreRetriedThenRewritten) {
  // The single scripted response serves all three requests, each of which loses its connection
  // without an answer.
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"drop": true}}]}}])", path("ListRefs")));
  pb::ListRefsRequest request;
  request.mutable_volume()->set_name("vol");
  auto result = call<pb::ListRefsResponse>(client(), "ListRefs", request);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_transport());
  EXPECT_EQ(server.log().requests.size(), 3u);
  // Only the beginning is compared, because the rest of the text comes from the failed connection
  // and can vary.
  const std::string prefix = std::format(
      "ListRefs could not be delivered, it failed before any response arrived. Request body was {} bytes. "
      "Original error: error sending request",
      request.ByteSizeLong());
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
  auto warnings = sink->warnings();
  ASSERT_EQ(warnings.size(), 3u);
  // The warnings for the attempts carry the original error. The rewritten text is made once, for
  // the error handed to the caller.
  EXPECT_TRUE(warnings[0].starts_with("rpc transport error attempt=1/3 error=error sending request")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("rpc transport error attempt=2/3 error=")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with(std::format("rpc ListRefs failed request_bytes={} error=transport error: ",
                                                  request.ByteSizeLong())))
      << warnings[2];
}

TEST_F(RpcTest, UnauthenticatedWithoutRefresherIsReturnedAtOnce) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 401}}]}}])", path("GetVolume")));
  auto result = call<pb::GetVolumeResponse>(client(), "GetVolume", get_volume_request());
  ASSERT_FALSE(result.has_value());
  // A 401 without a body maps to unauthenticated with an empty message. With no way to get another
  // token, sending the request again could only fail the same way, so it is sent once.
  EXPECT_EQ(result.error(), VolumeClientError::rpc(StatusCode::kUnauthenticated, ""));
  EXPECT_EQ(server.log().requests.size(), 1u);
}

TEST_F(RpcTest, ReplacedTokenIsResentAtOnce) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 401}}, {{"status": 200}}]}}])",
                            path("GetVolume")));
  // Shared with the refresher's coroutine, so that the test can count its calls after the session
  // has been copied and moved into the client.
  auto calls = std::make_shared<int>(0);
  auto session = BearerSession("old").with_token_refresher([calls]() -> asio::awaitable<VolumeResult<std::string>> {
    ++*calls;
    co_return std::string("new");
  });
  auto start = std::chrono::steady_clock::now();
  auto result = call<pb::GetVolumeResponse>(client(session), "GetVolume", get_volume_request());
  // The resend skips the wait before a retry, which would be at least 1000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 2u);
  EXPECT_EQ(log.requests[0].header_values("authorization"), std::vector<std::string>{"Bearer old"});
  EXPECT_EQ(log.requests[1].header_values("authorization"), std::vector<std::string>{"Bearer new"});
  EXPECT_EQ(*calls, 1);
  // The resend belongs to the first attempt, so no attempt is reported as failed although the
  // server saw two requests.
  EXPECT_TRUE(sink->warnings().empty());
}

TEST_F(RpcTest, SecondRejectionInOneAttemptIsNotRefreshedAgain) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 401}}]}}])", path("GetVolume")));
  auto calls = std::make_shared<int>(0);
  auto session = BearerSession("t0").with_token_refresher([calls]() -> asio::awaitable<VolumeResult<std::string>> {
    // Each refresh would give a new token, t1 and then t2, so it is the rule that stops the second
    // refresh and not a lack of fresh tokens.
    co_return std::format("t{}", ++*calls);
  });
  auto result = call<pb::GetVolumeResponse>(client(session), "GetVolume", get_volume_request());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_rpc(StatusCode::kUnauthenticated));
  // One request with the old token and one with the replacement. The second 401 ends the call,
  // since a rejected token is not among the errors that are retried.
  EXPECT_EQ(server.log().requests.size(), 2u);
  EXPECT_EQ(*calls, 1);
}

TEST_F(RpcTest, EmptyTokenFromRefresherIsRetriedAsTransportFailure) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 401}}]}}])", path("GetVolume")));
  auto session = BearerSession("t").with_token_refresher([]() -> asio::awaitable<VolumeResult<std::string>> {
    // An empty token is treated as a failure to obtain one, so the request is not resent with it.
    co_return std::string();
  });
  auto request = get_volume_request();
  auto result = call<pb::GetVolumeResponse>(client(session), "GetVolume", request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            VolumeClientError::transport(std::format(
                "GetVolume could not be delivered, it failed before any response arrived. Request body was {} bytes. "
                "Original error: token refresher returned an empty token",
                request.ByteSizeLong())));
  // Each of the three attempts sends one request, gets a 401 and then fails in the refresher. The
  // failure counts as a transport error, so the usual waits of 1 and 2 seconds lie between them.
  EXPECT_EQ(server.log().requests.size(), 3u);
  auto warnings = sink->warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "rpc transport error attempt=1/3 error=token refresher returned an empty token");
  EXPECT_EQ(warnings[1], "rpc transport error attempt=2/3 error=token refresher returned an empty token");
}

TEST_F(RpcTest, ReplacementThenUnavailableWaitsAndSendsFreshHeaders) {
  server.script(std::format(R"([{{"method": "POST", "path": "{}", "responses": [{{"status": 401}}, {{"status": 503}}, {{"status": 200}}]}}])",
                            path("GetVolume")));
  auto session = BearerSession("old").with_token_refresher([]() -> asio::awaitable<VolumeResult<std::string>> {
    co_return std::string("new");
  });
  auto result = call<pb::GetVolumeResponse>(client(session), "GetVolume", get_volume_request());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 3u);
  // The 503 answers the resend, not the first request, and here the normal wait applies: only the
  // replacement of a token skips it.
  EXPECT_GE(log.requests[2].arrival_ms - log.requests[1].done_ms, 990);
  // The second attempt builds its headers from the replaced token, so it meets no further 401. The
  // list with a single value also shows that the new header took the place of the old one instead
  // of being added to it.
  EXPECT_EQ(log.requests[2].header_values("authorization"), std::vector<std::string>{"Bearer new"});
  // Two requests have gone out by the time of this warning, but it still says attempt 1, because
  // the resend is not counted against the three.
  EXPECT_EQ(sink->warnings(), std::vector<std::string>{"rpc unavailable attempt=1/3 error=unavailable: "});
}

}  // namespace
}  // namespace zorbe::volume
