/*
 * Drives the exchange functions against a scripted fake HTTP server and checks both what the
 * caller gets back and what went over the wire. A test scripts the answers, runs an exchange to
 * its end on the fixture's runtime, then reads the server's log. Connect calls turn error statuses
 * into rpc errors, while short and signed-URL exchanges hand statuses such as 429 or 404 back as
 * plain responses. The limiter tests build a second transport from the first: both share one
 * client, but signed-URL exchanges on the second must hold a permit while they run.
 */
#include "transport/exchange.h"

#include <gtest/gtest.h>

#include <format>

#include "http_fake_process.h"
#include "zorbe/platform/runtime.h"

#include "async_fixture.h"

namespace zorbe::volume {
namespace {

using platform::Duration;
using testing::FakeHttpServer;

class TransportTest : public AsyncFixture {
 protected:
  // Order and spelling are kept as received, so comparing the result checks both. The three names
  // left out are matched with exact case.
  std::vector<std::string> names_after_accept(const testing::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [n, v] : request.headers) {
      if (n != "Host" && n != "Accept" && n != "Content-Length") names.push_back(n);
    }
    return names;
  }

  FakeHttpServer server{{"--store"}};
  // Declared after the server, so it is destroyed before it.
  HttpTransport transport;
  std::shared_ptr<platform::HttpClient> http_client() override { return transport.client(); }
};

TEST_F(TransportTest, ConnectUnaryPutsProtocolHeadersFirst) {
  server.script(R"([{"method": "POST", "path": "/svc/M", "responses": [{"status": 200, "body": "answer"}]}])");
  auto body = platform::share_bytes(std::string_view("request"));
  auto result = run(connect_exchange(transport, server.url("/svc/M"),
                                            {{"authorization", "Bearer t"}, {"x-extra", "1"}}, body));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(platform::as_text(**result), "answer");
  auto seen = server.log().requests.at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "request");
  // Vector equality makes the order count: the two protocol headers come first, then the caller's
  // in the order given.
  EXPECT_EQ(names_after_accept(seen), (std::vector<std::string>{"content-type", "connect-protocol-version",
                                                                 "authorization", "x-extra"}));
  // All values sent under the name are compared, so a header sent twice would fail here.
  EXPECT_EQ(seen.header_values("content-type"), std::vector<std::string>{"application/proto"});
  EXPECT_EQ(seen.header_values("connect-protocol-version"), std::vector<std::string>{"1"});
}

TEST_F(TransportTest, ConnectUnaryErrorAnswers) {
  server.script(R"([{"method": "POST", "path": "/e", "responses": [
      {"status": 503, "body": "{\"code\":\"unavailable\",\"message\":\"busy\"}"},
      {"status": 500, "body": "plain failure"},
      {"status": 404, "body": ""},
      {"status": 204, "body": ""}]}])");
  // The answers are used up in script order, one per call. A JSON body supplies code and message
  // itself; a body that is not JSON becomes the message under a code chosen from the status, so
  // 500 gives unknown and an empty 404 gives unimplemented.
  const VolumeClientError expected[] = {
      VolumeClientError::rpc(StatusCode::kUnavailable, "busy"),
      VolumeClientError::rpc(StatusCode::kUnknown, "plain failure"),
      VolumeClientError::rpc(StatusCode::kUnimplemented, ""),
  };
  for (const auto& want : expected) {
    auto result = run(connect_exchange(transport, server.url("/e"), {}, platform::share_bytes(platform::Bytes{})));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), want);
  }
  // The fourth call meets the 204, which is a success with an empty body, not a null one.
  auto empty = run(connect_exchange(transport, server.url("/e"), {}, platform::share_bytes(platform::Bytes{})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(TransportTest, EveryStatusIsAResponseWithRetryAfter) {
  server.script(R"([{"method": "GET", "path": "/r", "responses": [
      {"status": 429, "headers": [["Retry-After", " 7 "], ["retry-after", "9"]], "body": "slow down"},
      {"status": 503, "headers": [["retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"]]}]}])");
  auto first = run(short_exchange(transport, TransportMethod::kGet, server.url("/r"), {}, nullptr));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 429);
  // The first of the two headers wins whatever its case, and the blanks around it are dropped: " 7
  // " gives 7 seconds, and the 9 is ignored.
  EXPECT_EQ(first->retry_after, platform::Duration::from_millis(7000));
  EXPECT_EQ(platform::as_text(*first->body), "slow down");
  auto second = run(short_exchange(transport, TransportMethod::kGet, server.url("/r"), {}, nullptr));
  ASSERT_TRUE(second.has_value());
  // The date form of Retry-After gives no delay, yet the exchange itself still succeeds.
  EXPECT_EQ(second->retry_after, std::nullopt);
}

TEST_F(TransportTest, FailuresAreTransportErrorsAndBadHeadersSendNothing) {
  server.script(R"([{"method": "*", "path": "/drop", "responses": [{"drop": true}]}])");
  auto dropped = run(request_signed_url(transport, TransportMethod::kGet, server.url("/drop?sig=S3CRET"), {}, nullptr));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().is_transport());
  // The query of a signed URL grants access by itself, so it must not leak into an error text that
  // may be logged.
  EXPECT_EQ(dropped.error().message().find("S3CRET"), std::string::npos);
  // Starts the second half with an empty log, since its last check is that no request arrived.
  server.reset();
  // A line feed inside a value could end the header early on the wire, so the call fails before
  // anything is sent, and the error does not quote the value.
  auto bad = run(connect_exchange(transport, server.url("/x"), {{"authorization", "Bearer a\nb"}},
                                         platform::share_bytes(platform::Bytes{})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_transport());
  EXPECT_EQ(bad.error().message().find("Bearer"), std::string::npos);
  EXPECT_TRUE(server.log().requests.empty());
}

TEST_F(TransportTest, UploadSignedUrlIsAPutWithTheCallersHeaders) {
  auto body = platform::share_bytes(std::string_view("chunk"));
  auto result = run(upload_signed_url(transport, server.url("/bucket/key?sig=1"),
                                                {{"content-type", "application/octet-stream"}}, body));
  ASSERT_TRUE(result.has_value());
  // Nothing is scripted in this test, so the 201 is the server's own answer to the PUT.
  EXPECT_EQ(result->status, 201);
  auto seen = server.log().requests.at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "chunk");
  // Unlike a connect call, the upload adds no protocol headers to the caller's.
  EXPECT_EQ(names_after_accept(seen), std::vector<std::string>{"content-type"});
}

TEST_F(TransportTest, LimiterSerialisesSignedExchangesOnly) {
  auto limited = HttpTransport::with_signed_url_concurrency(transport, 0);
  ASSERT_TRUE(limited.has_value());
  // A limit of 0 is raised to one permit; with none, a signed exchange would wait forever.
  EXPECT_EQ(limited->signed_url_limiter()->available_permits(), 1u);
  EXPECT_EQ(limited->client(), transport.client());
  EXPECT_EQ(transport.signed_url_limiter(), nullptr);
  server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 400, "body": "x"}]}])");
  // Transport and URLs are passed by value, so the coroutine frames own what they use while the
  // spawned tasks run.
  auto both = [](HttpTransport t, std::string a, std::string b, bool signed_exchange) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto one = [](HttpTransport t, std::string url, bool s) -> asio::awaitable<bool> {
      if (s) co_return (co_await request_signed_url(t, TransportMethod::kGet, url, {}, nullptr)).has_value();
      co_return (co_await connect_exchange(t, url, {}, platform::share_bytes(platform::Bytes{}))).has_value();
    };
    // Both tasks are spawned before either is joined, which lets them overlap unless the limiter
    // holds one back.
    auto first = platform::spawn(ex, one(t, a, signed_exchange));
    auto second = platform::spawn(ex, one(t, b, signed_exchange));
    int ok = 0;
    ok += (co_await first.join()).value_or(false);
    ok += (co_await second.join()).value_or(false);
    co_return ok;
  };
  EXPECT_EQ(run(both(*limited, server.url("/slow/1"), server.url("/slow/2"), true)), 2);
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 2u);
  EXPECT_EQ(log.peak_concurrency, 1);
  // The permit is kept until the first answer is complete, not just until its request is sent, so
  // the second request arrives no earlier than that.
  EXPECT_GE(log.requests[1].arrival_ms, log.requests[0].done_ms);
  // Connect calls never take a permit.
  server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 400, "body": "x"}]}])");
  EXPECT_EQ(run(both(*limited, server.url("/slow/3"), server.url("/slow/4"), false)), 2);
  // The same one-permit transport now has two requests open together; the 400 ms delay leaves them
  // time to overlap.
  EXPECT_EQ(server.log().peak_concurrency, 2);
}

TEST_F(TransportTest, AbandonedSignedExchangeGivesItsPermitBack) {
  auto limited = HttpTransport::with_signed_url_concurrency(transport, 1);
  ASSERT_TRUE(limited.has_value());
  server.script(R"([{"method": "*", "path": "/hold", "responses": [{"status": 200, "delay_ms": 3000}]}])");
  // The timeout fires at 100 ms, long before the 3000 ms answer, and drops the exchange while it
  // holds the sole permit.
  auto abandoned = run(platform::timeout(
      Duration::from_millis(100), request_signed_url(*limited, TransportMethod::kGet, server.url("/hold"), {}, nullptr)));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(limited->signed_url_limiter()->available_permits(), 1u);
  // Had the permit been lost, this exchange would wait for it until the timeout. The path is not
  // scripted, so a prompt 404 shows that the request went out.
  auto next = run(platform::timeout(
      Duration::from_millis(1000), request_signed_url(*limited, TransportMethod::kGet, server.url("/none"), {}, nullptr)));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->status, 404);
}

TEST(TransportLimiterTest, OversizedLimitFailsInsteadOfWrapping) {
  HttpTransport transport;
  // The limit is a 64-bit number that can exceed what the semaphore holds. Such a value is an
  // error, neither clamped nor cut down, while the maximum itself is accepted below.
  auto too_many = HttpTransport::with_signed_url_concurrency(transport, std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().is_transport());
  auto largest = HttpTransport::with_signed_url_concurrency(transport, platform::Semaphore::kMaxPermits);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->signed_url_limiter()->available_permits(), platform::Semaphore::kMaxPermits);
}

}  // namespace
}  // namespace zorbe::volume
