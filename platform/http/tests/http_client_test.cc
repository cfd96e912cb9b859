#include "zorbe/platform/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "http_fake_process.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/text.h"
#include "zorbe/testing/env.h"
#include "zorbe/testing/fake_process.h"
#include "zorbe/testing/temp_dir.h"

namespace zorbe::platform {
namespace {

using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::thread_count;

template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return future.get();
}

HttpResult send(const std::shared_ptr<HttpClient>& client, HttpRequest request) {
  return run(client->send(std::move(request)));
}

HttpRequest get(std::string url, HeaderList headers = {}) {
  return HttpRequest{"GET", std::move(url), std::move(headers), nullptr};
}

class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server{{"--store"}};
  std::shared_ptr<HttpClient> client = HttpClient::create();
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndAddsOnlyHostAcceptAndLength) {
  server.script(R"([{"method": "POST", "path": "/echo", "responses": [
      {"status": 200, "headers": [["x-a", "1"], ["x-a", "2"]], "body": "pong"}]}])");
  HttpRequest request{"POST", server.url("/echo"),
                      {{"x-first", "1"}, {"X-Dup", "a"}, {"x-dup", "b"}, {"x-empty", ""}},
                      share_bytes(std::string_view("ping"))};
  auto result = send(client, request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(as_text(*result->body), "pong");
  std::vector<std::string> repeated;
  for (const auto& [n, v] : result->headers) {
    if (n == "x-a") repeated.push_back(v);
  }
  EXPECT_EQ(repeated, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*result->header("X-A"), "1");
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 1u);
  const auto& seen = log.requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "ping");
  std::vector<std::string> names;
  for (const auto& [n, v] : seen.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "x-first", "X-Dup", "x-dup",
                                             "x-empty", "Content-Length"}));
  EXPECT_EQ(seen.header_values("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(seen.header_values("x-empty"), std::vector<std::string>{""});
  EXPECT_TRUE(seen.header_values("user-agent").empty());
  EXPECT_TRUE(seen.header_values("content-type").empty());
}

TEST_F(HttpClientTest, LargeUploadRoundTripsWithoutExpectContinue) {
  std::string payload(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
  auto body = share_bytes(std::string_view(payload));
  auto put = send(client, HttpRequest{"PUT", server.url("/obj/big"), {}, body});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(put->status, 201);
  auto got = send(client, get(server.url("/obj/big")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(as_text(*got->body), payload);
  auto log = server.log();
  EXPECT_TRUE(log.requests[0].header_values("expect").empty());
  EXPECT_EQ(log.requests[0].header_values("content-length"),
            std::vector<std::string>{std::to_string(payload.size())});
}

TEST_F(HttpClientTest, RecycledBodyBuffersNeverShareLiveBytes) {
  // Large bodies reuse buffers that earlier responses gave back; a body
  // still held must never be overwritten.
  std::vector<std::string> payloads;
  for (char c : {'a', 'b', 'c'}) {
    payloads.emplace_back(1024 * 1024 + 5, c);
    auto put = send(client, HttpRequest{"PUT", server.url(std::format("/obj/{}", c)), {},
                                        share_bytes(std::string_view(payloads.back()))});
    ASSERT_TRUE(put.has_value());
  }
  auto a = send(client, get(server.url("/obj/a")));
  ASSERT_TRUE(a.has_value());
  {
    auto b = send(client, get(server.url("/obj/b")));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(as_text(*b->body), payloads[1]);
  }
  auto c = send(client, get(server.url("/obj/c")));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(as_text(*c->body), payloads[2]);
  EXPECT_EQ(as_text(*a->body), payloads[0]);
}

// While transfers are under way, a finished transfer's libcurl handle
// serves the next request. A request on such a handle must go out and come
// back exactly as on a fresh client: its own method, headers and body,
// nothing of the request or the answer before it. The same sequence runs
// once on a fresh client per request and once on one client while another
// exchange stays in flight; the server must see the same requests.
TEST_F(HttpClientTest, RequestsOnReusedHandlesCarryNothingOfTheLastOne) {
  struct Row {
    std::string method;
    std::string path;
    HeaderList headers;
    std::optional<std::size_t> body_size;  // none: no body
  };
  const std::vector<Row> rows = {
      {"PUT", "/obj/a", {{"content-type", "application/octet-stream"}, {"x-one", "1"}}, 3 * 1024 * 1024 + 5},
      {"GET", "/obj/a", {}, std::nullopt},
      {"DELETE", "/obj/a", {{"x-two", "2"}}, std::nullopt},
      {"PUT", "/obj/b", {}, 10},
      {"GET", "/obj/b", {{"range", "bytes=2-5"}}, std::nullopt},
      {"POST", "/obj/c", {{"content-type", "application/proto"}}, 100 * 1024},
      {"HEAD", "/obj/b", {}, std::nullopt},
      {"PUT", "/obj/d", {{"x-three", "3"}}, 0},
      {"PUT", "/obj/e", {}, std::nullopt},
      {"GET", "/obj/d", {}, std::nullopt},
  };
  // Each row's body differs from every other's at every offset.
  auto body_for = [&](std::size_t i) {
    std::string bytes(rows[i].body_size.value_or(0), '\0');
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    return bytes;
  };
  auto request_for = [&](std::size_t i) {
    const Row& row = rows[i];
    SharedBytes body = row.body_size ? share_bytes(std::string_view(body_for(i))) : nullptr;
    return HttpRequest{row.method, server.url(row.path), row.headers, body};
  };
  struct Seen {
    std::uint16_t status = 0;
    std::string body;
  };
  auto exchange = [&](const std::shared_ptr<HttpClient>& on, std::size_t i) {
    auto result = send(on, request_for(i));
    EXPECT_TRUE(result.has_value()) << rows[i].method << " " << rows[i].path << ": " << result.error().message;
    return result ? Seen{result->status, std::string(as_text(*result->body))} : Seen{};
  };

  std::vector<Seen> fresh_answers;
  for (std::size_t i = 0; i < rows.size(); ++i) fresh_answers.push_back(exchange(HttpClient::create(), i));
  const auto fresh = server.log().requests;

  server.reset();
  server.script(R"([{"method": "GET", "path": "/hold", "responses": [{"status": 200, "delay_ms": 60000}]}])");
  asio::io_context holder_context;
  asio::cancellation_signal stop_holding;
  auto held = asio::co_spawn(holder_context, client->send(get(server.url("/hold"))),
                             asio::bind_cancellation_slot(stop_holding.slot(), asio::use_future));
  std::thread holder([&] { holder_context.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.log().requests.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<Seen> reused_answers;
  for (std::size_t i = 0; i < rows.size(); ++i) reused_answers.push_back(exchange(client, i));
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the held exchange ended early, so no handle was kept";
  asio::post(holder_context, [&] { stop_holding.emit(asio::cancellation_type::terminal); });
  holder.join();

  auto reused = server.log().requests;
  ASSERT_EQ(reused.size(), rows.size() + 1);
  reused.erase(reused.begin());  // the held exchange
  ASSERT_EQ(fresh.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::format("{} {}", rows[i].method, rows[i].path));
    EXPECT_EQ(reused[i].method, fresh[i].method);
    EXPECT_EQ(reused[i].target, fresh[i].target);
    EXPECT_EQ(reused[i].headers, fresh[i].headers);
    EXPECT_EQ(reused[i].body.size(), fresh[i].body.size());
    EXPECT_TRUE(reused[i].body == fresh[i].body);
    EXPECT_EQ(reused_answers[i].status, fresh_answers[i].status);
    EXPECT_TRUE(reused_answers[i].body == fresh_answers[i].body);
  }
  // And the fresh sequence is what the rows ask for.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(fresh[i].method, rows[i].method);
    EXPECT_TRUE(fresh[i].body == body_for(i)) << rows[i].method << " " << rows[i].path;
  }
  EXPECT_TRUE(fresh_answers[1].body == body_for(0));
}

// Between calls a client holds no body memory: buffers kept for reuse go
// back once no transfer is under way, and so do bodies let go afterwards.
TEST_F(HttpClientTest, AnIdleClientHoldsNoLargeBodies) {
  // The engine's threads drop their last references a moment after the
  // caller has its answer, so the count is read once it has settled.
  auto settled_live_bytes = [](std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mapped_buffer_stats().live_bytes != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mapped_buffer_stats().live_bytes;
  };
  const std::size_t live_before = mapped_buffer_stats().live_bytes;
  {
    auto put = send(client, HttpRequest{"PUT", server.url("/obj/big"), {},
                                        share_bytes(std::string(1024 * 1024, 'x'))});
    ASSERT_TRUE(put.has_value());
  }
  EXPECT_EQ(settled_live_bytes(live_before), live_before);
  for (int i = 0; i < 2; ++i) {
    auto got = send(client, get(server.url("/obj/big")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body->size(), 1024u * 1024u);
  }
  EXPECT_EQ(settled_live_bytes(live_before), live_before);
  auto held = send(client, get(server.url("/obj/big")));
  ASSERT_TRUE(held.has_value());
  held->body.reset();
  EXPECT_EQ(settled_live_bytes(live_before), live_before);
}

// libcurl's own buffers (its receive buffer, the send buffer of each
// handle) are allocated on the threads that drive exchanges; they are
// whole pages instead of malloc blocks, which would stay in those threads'
// arenas, and they go back with the client.
TEST_F(HttpClientTest, LibcurlsBuffersArePagesThatGoBackWithTheClient) {
  if (!kMapLargeBuffers) GTEST_SKIP() << "buffers are not mapped here";
  const PagedBufferStats before = paged_buffer_stats();
  {
    auto put = send(client, HttpRequest{"PUT", server.url("/obj/big"), {},
                                        share_bytes(std::string(1024 * 1024, 'x'))});
    ASSERT_TRUE(put.has_value());
    auto got = send(client, get(server.url("/obj/big")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body->size(), 1024u * 1024u);
  }
  // The bodies are mapped buffers of their own: the pages are libcurl's.
  EXPECT_GT(paged_buffer_stats().maps, before.maps);
  client.reset();
  EXPECT_EQ(paged_buffer_stats().live_bytes, before.live_bytes);
}

TEST_F(HttpClientTest, EveryStatusIsAResponseAndAcceptIsNotDuplicated) {
  server.script(R"([{"method": "*", "path": "/s*", "responses": [
      {"status": 503, "headers": [["retry-after", "3"]], "body": "busy"},
      {"status": 404, "body": ""},
      {"status": 500, "body": "boom"}]}])");
  for (int status : {503, 404, 500}) {
    auto result = send(client, get(server.url("/s"), {{"Accept", "application/json"}}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, status);
  }
  EXPECT_EQ(server.log().requests[0].header_values("accept"),
            std::vector<std::string>{"application/json"});
}

// A body limit keeps memory bounded whatever the peer sends: the first
// max_body_bytes come back flagged, a body within the limit is untouched,
// and the client stays usable.
TEST_F(HttpClientTest, BodyLimitStopsReadingAndFlagsTheResponse) {
  const std::string big(300000, 'b');
  server.script(R"([{"method": "GET", "path": "/big", "responses": [{"status": 200, "body": ")" + big + R"("}]},
                    {"method": "GET", "path": "/small", "responses": [{"status": 206, "body": "four"}]}])");
  struct Case {
    std::string path;
    std::optional<std::uint64_t> limit;
    std::size_t size;
    bool truncated;
  };
  for (const Case& c : {Case{"/big", 5, 5, true}, Case{"/big", 0, 0, true}, Case{"/small", 5, 4, false},
                        Case{"/small", 4, 4, false}, Case{"/big", std::nullopt, big.size(), false}}) {
    HttpRequest request = get(server.url(c.path));
    request.max_body_bytes = c.limit;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result.has_value()) << c.path << " " << result.error().message;
    EXPECT_EQ(result->body->size(), c.size) << c.path;
    EXPECT_EQ(result->body_truncated, c.truncated) << c.path;
    EXPECT_EQ(*result->header("content-length"), std::to_string(c.path == "/big" ? big.size() : 4));
  }
}

TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    HeaderList headers;
    std::string expected;
  };
  std::vector<Case> cases = {
      {server.url("/x"), {{"bad name", "v"}}, "invalid header name"},
      {server.url("/x"), {{"", "v"}}, "invalid header name"},
      {server.url("/x"), {{"x-ok", "line\r\nx-injected: 1"}}, "invalid value for header"},
      {server.url("/x"), {{"authorization", std::string("Bearer a\0b", 10)}}, "invalid value"},
      {server.url("/x"), {{"x-del", "a\x7f"}}, "invalid value"},
      {"ftp://127.0.0.1/x", {}, "not supported"},
      {"not a url", {}, "invalid URL"},
  };
  for (const auto& c : cases) {
    auto result = send(client, get(c.url, c.headers));
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_NE(result.error().message.find(c.expected), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().message.find("line"), std::string::npos);
  }
  // Tabs and bytes from 0x80 up are fine.
  auto ok = send(client, get(server.url("/missing"), {{"x-tab", "a\tb\xc3\xa9"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  auto log = server.log();
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_EQ(log.requests[0].path, "/missing");
}

TEST_F(HttpClientTest, DroppedConnectionAndTruncatedBodyAreErrorsWithoutQueryStrings) {
  server.script(R"([{"method": "*", "path": "/drop", "responses": [{"drop": true}]},
                    {"method": "*", "path": "/cut", "responses": [{"body": "0123456789", "truncate": 4}]}])");
  auto dropped = send(client, get(server.url("/drop?sig=SECRET123")));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().message.starts_with("error sending request")) << dropped.error().message;
  auto cut = send(client, get(server.url("/cut?sig=SECRET123")));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message.starts_with("error reading response body")) << cut.error().message;
  // A port where nothing listens.
  auto refused = send(client, get("http://127.0.0.1:1/x?sig=SECRET123"));
  ASSERT_FALSE(refused.has_value());
  for (const auto& message : {dropped.error().message, cut.error().message, refused.error().message}) {
    EXPECT_EQ(message.find("SECRET123"), std::string::npos) << message;
  }
}

// A request that a reused connection loses before any answer is not sent
// again behind the caller's back: the exchange fails, the server has seen
// one request for it, and the client goes on with a new connection.
TEST_F(HttpClientTest, RequestLostOnAReusedConnectionIsNotResent) {
  for (std::string method : {"GET", "PUT", "POST"}) {
    SCOPED_TRACE(method);
    server.script(R"([{"method": "*", "path": "/kept", "responses": [
        {"status": 200, "body": "first"}, {"drop": true}, {"status": 200, "body": "next"}]}])");
    SharedBytes body = method == "GET" ? nullptr : share_bytes(std::string_view("payload"));
    auto first = send(client, HttpRequest{method, server.url("/kept"), {}, body});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto lost = send(client, HttpRequest{method, server.url("/kept?sig=SECRET123"), {}, body});
    ASSERT_FALSE(lost.has_value()) << "answered " << as_text(*lost->body);
    EXPECT_TRUE(lost.error().message.starts_with(
        "error sending request: the connection was lost before any response arrived"))
        << lost.error().message;
    EXPECT_EQ(lost.error().message.find("SECRET123"), std::string::npos) << lost.error().message;
    auto log = server.log();
    ASSERT_EQ(log.requests.size(), 2u);
    EXPECT_EQ(log.requests[1].client_port, log.requests[0].client_port);  // the kept connection
    EXPECT_EQ(log.requests[1].body, body ? "payload" : "");
    auto next = send(client, HttpRequest{method, server.url("/kept"), {}, body});
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(as_text(*next->body), "next");
  }
}

// Raises or lowers the loopback interface of the calling thread's network
// namespace. Returns errno's text on failure.
std::optional<std::string> set_loopback_up(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::strerror(errno);
  }
  ::close(fd);
  return error;
}

// A peer that vanishes without a word (here: the loopback of a private
// network namespace taken down) ends the exchange within the keep-alive
// limits instead of never: while the server holds its answer, when the
// probes go unanswered; and between exchanges, when the next request goes
// out on the kept connection and stays unacknowledged, which no probe
// covers (the kernel alone would give up only after its retransmissions,
// some twenty minutes).
TEST(HttpClientKeepAliveTest, VanishedPeerFailsTheExchange) {
  const HttpClientOptions options{
      .keep_alive = {.idle = Duration::from_secs(1), .interval = Duration::from_secs(1), .probes = 2}};
  const std::chrono::seconds limit(20);
  struct Case {
    const char* name;
    // The peer vanishes after an exchange on the connection has ended,
    // rather than while the request waits for its answer.
    bool between_exchanges;
  };
  for (const Case& c : {Case{"while the answer is awaited", false}, Case{"between exchanges", true}}) {
    SCOPED_TRACE(c.name);
    std::string skipped;
    std::optional<HttpResult> outcome;
    std::chrono::steady_clock::duration elapsed{};
    // Namespaces belong to threads: this one, the fake it starts and the
    // client's driving threads (started from it) share a private network,
    // and the rest of the test process keeps its own.
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        skipped = std::format("no private network namespace: {}", std::strerror(errno));
        return;
      }
      if (auto error = set_loopback_up(true)) {
        skipped = std::format("cannot raise loopback: {}", *error);
        return;
      }
      FakeHttpServer server;
      server.script(R"([{"method": "*", "path": "/held", "responses": [{"status": 200, "delay_ms": 60000}]},
                        {"method": "*", "path": "/answered", "responses": [{"status": 200}]}])");
      auto client = HttpClient::create(options);
      auto cut_at = std::chrono::steady_clock::now();
      auto cut = [&] {
        cut_at = std::chrono::steady_clock::now();
        if (auto error = set_loopback_up(false)) ADD_FAILURE() << "cannot lower loopback: " << *error;
      };
      if (c.between_exchanges) {
        auto first = send(client, get(server.url("/answered")));
        if (!first.has_value()) ADD_FAILURE() << "first exchange: " << first.error().message;
        cut();
      }
      asio::io_context context;
      auto future = asio::co_spawn(
          context,
          [](std::shared_ptr<HttpClient> c, std::string url,
             std::chrono::seconds limit) -> asio::awaitable<std::optional<HttpResult>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto r = co_await (c->send(get(url)) || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return std::nullopt;
            co_return std::get<0>(std::move(r));
          }(client, server.url(c.between_exchanges ? "/answered" : "/held"), limit),
          asio::use_future);
      std::thread io([&] { context.run(); });
      if (!c.between_exchanges) {
        for (int i = 0; i < 500 && server.log().requests.empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cut();
      }
      io.join();
      elapsed = std::chrono::steady_clock::now() - cut_at;
      outcome = future.get();
      // Up again, so that the fake can be stopped in order.
      set_loopback_up(true);
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_TRUE(outcome.has_value()) << "still waiting after " << limit.count() << " s";
    ASSERT_FALSE(outcome->has_value());
    EXPECT_TRUE(outcome->error().message.starts_with("error sending request")) << outcome->error().message;
    // idle + interval * probes = 3 s
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST(RedactUrlSecrets, HidesQueryAndFragment) {
  EXPECT_EQ(redact_url_secrets("x a=1&b=2 y", "http://h/p?a=1&b=2"), "x [redacted] y");
  EXPECT_EQ(redact_url_secrets("f #frag", "http://h/p#frag"), "f #[redacted]");
  EXPECT_EQ(redact_url_secrets("plain", "http://h/p"), "plain");
}

TEST(HeaderRules, TokensAndValues) {
  EXPECT_TRUE(is_http_token("x-zorbe-env-id"));
  EXPECT_TRUE(is_http_token("!#$%&'*+-.^_`|~09azAZ"));
  for (std::string_view bad : {"", "a b", "a:b", "a\"", "a(b", "a/b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_http_token(bad)) << bad;
  }
  EXPECT_TRUE(is_http_field_value(""));
  EXPECT_TRUE(is_http_field_value("a\tb \x80\xff"));
  for (char c : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(is_http_field_value(std::string("a") + c)) << int(c);
  }
}

class RedirectTest : public HttpClientTest {
 protected:
  FakeHttpServer other{{"--store"}};
};

TEST_F(RedirectTest, CrossOriginHopDropsCredentialsSameOriginKeepsThem) {
  server.script(std::format(R"([
      {{"method": "*", "path": "/away", "responses": [{{"redirect": {{"port": {}, "path": "/there", "status": 307}}}}]}},
      {{"method": "*", "path": "/near", "responses": [{{"redirect": {{"port": {}, "path": "/here", "status": 308}}}}]}},
      {{"method": "*", "path": "/here", "responses": [{{"status": 200, "body": "here"}}]}}])",
                            other.port(), server.port()));
  other.script(R"([{"method": "*", "path": "/there", "responses": [{"status": 200, "body": "there"}]}])");
  HeaderList headers = {{"Authorization", "Bearer t"}, {"cookie", "c"}, {"x-keep", "k"},
                         {"proxy-authorization", "p"}, {"www-authenticate", "w"}, {"cookie2", "c2"}};
  auto body = share_bytes(std::string_view("payload"));
  auto away = send(client, HttpRequest{"PUT", server.url("/away"), headers, body});
  ASSERT_TRUE(away.has_value()) << away.error().message;
  EXPECT_EQ(as_text(*away->body), "there");
  auto there = other.log().requests.at(0);
  EXPECT_EQ(there.method, "PUT");
  EXPECT_EQ(there.body, "payload");
  EXPECT_EQ(there.header_values("x-keep"), std::vector<std::string>{"k"});
  for (auto name : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"}) {
    EXPECT_TRUE(there.header_values(name).empty()) << name;
  }
  auto near = send(client, get(server.url("/near"), headers));
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(as_text(*near->body), "here");
  auto log = server.log();
  EXPECT_EQ(log.requests.back().header_values("authorization"), std::vector<std::string>{"Bearer t"});
}

TEST_F(RedirectTest, SeeOtherTurnsPostIntoGetWithoutBody) {
  server.script(R"([{"method": "POST", "path": "/form", "responses": [{"redirect": {"port": 0, "location": "/result", "status": 303}}]},
                    {"method": "GET", "path": "/result", "responses": [{"status": 200, "body": "done"}]}])");
  auto result = send(client, HttpRequest{"POST", server.url("/form"), {{"content-type", "a/b"}},
                                         share_bytes(std::string_view("x"))});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(as_text(*result->body), "done");
  auto second = server.log().requests.at(1);
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.body, "");
  EXPECT_TRUE(second.header_values("content-type").empty());
}

TEST_F(RedirectTest, TenHopsAreFollowedTheEleventhFails) {
  // /hop/N redirects to /hop/N+1; the chain ends at /hop/10 for the first
  // request and one hop later for the second.
  std::string routes = "[";
  for (int i = 0; i < 11; ++i) {
    routes += std::format(R"({{"method": "*", "path": "/hop/{}", "responses": [{{"redirect": {{"port": {}, "path": "/hop/{}", "status": 302}}}}]}},)",
                          i, server.port(), i + 1);
  }
  routes += R"({"method": "*", "path": "/hop/11", "responses": [{"status": 200, "body": "end"}]}])";
  server.script(routes);
  auto ten = send(client, get(server.url("/hop/1")));
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(as_text(*ten->body), "end");
  auto eleven = send(client, get(server.url("/hop/0")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos);
}

TEST_F(HttpClientTest, ConcurrentExchangesShareOneClient) {
  server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 800, "body": "ok"}]}])");
  asio::io_context context;
  std::vector<std::future<HttpResult>> futures;
  for (int i = 0; i < 24; ++i) {
    futures.push_back(asio::co_spawn(context, client->send(get(server.url(std::format("/slow/{}", i)))),
                                     asio::use_future));
  }
  auto start = std::chrono::steady_clock::now();
  context.run();
  auto elapsed = std::chrono::steady_clock::now() - start;
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
  EXPECT_EQ(server.log().peak_concurrency, 24);
}

// Runs `waves` rounds of `width` concurrent slow GETs, one round after the
// other, and returns the number of distinct connections the server saw.
int connections_for_waves(FakeHttpServer& server, const std::shared_ptr<HttpClient>& client,
                          int waves, int width) {
  for (int wave = 0; wave < waves; ++wave) {
    asio::io_context context;
    std::vector<std::future<HttpResult>> futures;
    for (int i = 0; i < width; ++i) {
      futures.push_back(asio::co_spawn(
          context, client->send(get(server.url(std::format("/slow/{}/{}", wave, i)))),
          asio::use_future));
    }
    context.run();
    for (auto& f : futures) {
      auto r = f.get();
      EXPECT_TRUE(r.has_value()) << r.error().message;
    }
  }
  std::set<int> ports;
  for (const auto& request : server.log().requests) ports.insert(request.client_port);
  return static_cast<int>(ports.size());
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossExchanges) {
  struct Case {
    int waves;
    int width;
  };
  for (Case c : {Case{5, 1}, Case{3, 8}}) {
    SCOPED_TRACE(std::format("{} waves of {}", c.waves, c.width));
    server.reset();
    server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 200, "body": "ok"}]}])");
    auto fresh = HttpClient::create();
    EXPECT_EQ(connections_for_waves(server, fresh, c.waves, c.width), c.width);
  }
}

TEST_F(HttpClientTest, ReleasingTheClientEndsItsThreads) {
  if (testing::kThreadCountsSkewed) GTEST_SKIP() << "ThreadSanitizer's own thread skews the counts";
  server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 100, "body": "ok"}]}])");
  const std::size_t before = thread_count();
  auto fresh = HttpClient::create();
  connections_for_waves(server, fresh, 1, 8);
  EXPECT_GT(thread_count(), before);
  fresh.reset();
  EXPECT_EQ(thread_count(), before);
}

TEST_F(HttpClientTest, OneExchangeAtATimeStaysOnOneThreadParallelOnesSpread) {
  if (testing::kThreadCountsSkewed) GTEST_SKIP() << "ThreadSanitizer's own thread skews the counts";
  server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 100, "body": "ok"}]}])");
  const int before = thread_count();
  auto fresh = HttpClient::create();
  connections_for_waves(server, fresh, 3, 1);
  EXPECT_EQ(thread_count(), before + 1);
  if (available_parallelism() > 1) {
    connections_for_waves(server, fresh, 1, 8);
    EXPECT_GT(thread_count(), before + 1);
  }
}

TEST_F(HttpClientTest, CancellationRemovesTheTransferAndTheClientStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  server.script(R"([{"method": "*", "path": "/slow", "responses": [{"status": 200, "delay_ms": 3000}]}])");
  auto start = std::chrono::steady_clock::now();
  auto outcome = run([](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    auto r = co_await (c->send(get(url)) || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }(client, server.url("/slow")));
  EXPECT_EQ(outcome, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  auto after = send(client, get(server.url("/missing")));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 404);
}

// A peer that accepts one connection and takes the exchange on it to one
// stage, no further. Once told that the client has given up, it reads what
// still arrives until the client's end of the connection closes, and
// tells how long after that was.
class StalledPeer {
 public:
  enum class Stage {
    kConnecting,      // silent: a TLS handshake never gets an answer
    kSendingBody,     // reads nothing: a large request body fills the buffers
    kAwaitingHead,    // reads the request, answers nothing
    kReceivingBody,   // answers a head and part of the body
  };

  explicit StalledPeer(Stage stage) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, stage] { serve(stage); });
  }
  ~StalledPeer() {
    given_up();
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }

  void given_up() {
    std::lock_guard lock(mutex_);
    if (!given_up_) given_up_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  // How long after given_up() the client closed its end; none when it had
  // not within five seconds, or never gave up.
  std::optional<std::chrono::milliseconds> closed_after() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return closed_after_;
  }

 private:
  void serve(Stage stage) {
    pollfd listening{listener_, POLLIN, 0};
    const int fd = ::poll(&listening, 1, 10000) == 1 ? ::accept(listener_, nullptr, nullptr) : -1;
    if (fd >= 0) {
      if (stage == Stage::kAwaitingHead || stage == Stage::kReceivingBody) {
        std::string head;
        char buffer[4096];
        for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
          head.append(buffer, static_cast<std::size_t>(n));
        }
      }
      if (stage == Stage::kReceivingBody) {
        const std::string_view part = "HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\nthe first";
        (void)!::write(fd, part.data(), part.size());
      }
    }
    // A client that never gives up is hung up on, so that the test fails
    // instead of waiting for it.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(8), [&] { return given_up_.has_value(); })) {
      done_ = true;
      changed_.notify_all();
      lock.unlock();
      if (fd >= 0) ::close(fd);
      return;
    }
    const auto since = *given_up_;
    lock.unlock();
    bool closed = false;
    for (char buffer[65536]; fd >= 0 && !closed && std::chrono::steady_clock::now() - since < std::chrono::seconds(5);) {
      pollfd peer{fd, POLLIN, 0};
      if (::poll(&peer, 1, 100) == 1) closed = ::read(fd, buffer, sizeof buffer) <= 0;
    }
    lock.lock();
    if (closed) {
      closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    }
    done_ = true;
    changed_.notify_all();
    lock.unlock();
    if (fd >= 0) ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> given_up_;
  std::optional<std::chrono::milliseconds> closed_after_;
  bool done_ = false;
};

// Cancelling an exchange ends it at once at whatever stage it stands, on a
// driver thread or on a blocking call's own thread: the transfer leaves
// the engine, its connection is closed rather than kept for reuse, and the
// client goes on serving.
TEST_F(HttpClientTest, CancellationEndsTheExchangeAtEveryStageAndClosesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  using Stage = StalledPeer::Stage;
  struct Case {
    std::string name;
    Stage stage;
  };
  const std::vector<Case> cases = {{"connecting", Stage::kConnecting},
                                   {"sending the body", Stage::kSendingBody},
                                   {"awaiting the head", Stage::kAwaitingHead},
                                   {"receiving the body", Stage::kReceivingBody}};
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  const auto body = share_bytes(std::string(32 << 20, 'x'));
  for (const bool caller_loop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::format("{}{}", c.name, caller_loop ? " on a caller loop" : ""));
      StalledPeer peer(c.stage);
      HttpRequest request = c.stage == Stage::kSendingBody ? HttpRequest{"PUT", "", {}, body} : get("");
      request.url = std::format("{}://127.0.0.1:{}/x", c.stage == Stage::kConnecting ? "https" : "http", peer.port());
      request.short_exchange = caller_loop;
      auto given_up = [](std::shared_ptr<HttpClient> client, HttpRequest request) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        auto r = co_await (client->send(std::move(request)) || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
      }(client, std::move(request));
      const auto started = std::chrono::steady_clock::now();
      bool timed_out = false;
      if (caller_loop) {
        HttpCallerLoop loop(runtime.executor(), client);
        auto ran = loop.run(std::move(given_up));
        ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
        timed_out = *ran;
      } else {
        timed_out = run(std::move(given_up));
      }
      EXPECT_TRUE(timed_out);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
      peer.given_up();
      const auto closed = peer.closed_after();
      ASSERT_TRUE(closed.has_value()) << "the connection was left open";
      EXPECT_LT(*closed, std::chrono::milliseconds(2000));
    }
  }
  auto after = send(client, get(server.url("/missing")));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->status, 404);
}

TEST_F(HttpClientTest, ContextDestroyedWhileATransferIsInFlight) {
  server.script(R"([{"method": "*", "path": "/slow", "responses": [{"status": 200, "delay_ms": 1000}]}])");
  auto finished = std::make_shared<bool>(false);
  {
    asio::io_context context;
    asio::co_spawn(context, client->send(get(server.url("/slow"))),
                   [finished](std::exception_ptr, HttpResult) { *finished = true; });
    context.run_for(std::chrono::milliseconds(100));
  }
  // The pending operation was destroyed with its context, never resumed.
  EXPECT_FALSE(*finished);
  // The client goes on serving other contexts.
  auto after = send(client, get(server.url("/missing")));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(*finished);
}

TEST(HttpClientEnvTest, ProxyFromUpperCaseEnvironment) {
  FakeHttpServer proxy;
  proxy.script(R"([{"method": "*", "path": "/via-proxy", "responses": [{"status": 200, "body": "proxied"}]}])");
  auto client = [&] {
    ScopedEnv env;
    env.unset("http_proxy").set("HTTP_PROXY", proxy.url(""));
    return HttpClient::create();
  }();
  // Nothing listens on port 1: only the proxy can answer.
  auto result = send(client, get("http://127.0.0.1:1/via-proxy?q=1"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(as_text(*result->body), "proxied");
  auto seen = proxy.log().requests.at(0);
  EXPECT_EQ(seen.target, "http://127.0.0.1:1/via-proxy?q=1");
}

TEST(HttpClientEnvTest, NoProxyBypassesTheProxy) {
  FakeHttpServer origin{{"--store"}};
  auto client = [] {
    ScopedEnv env;
    env.set("http_proxy", "http://127.0.0.1:1").set("no_proxy", "127.0.0.1");
    return HttpClient::create();
  }();
  auto result = send(client, get(origin.url("/none")));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 404);
}

// Throwaway CAs and certificates for 127.0.0.1, made with openssl: "ca" and
// "other" are private CAs; one server key has a certificate from each of
// them (server.pem, other-server.pem) and one from the built-in root of the
// test programs (builtin-server.pem).
struct ThrowawayCa {
  testing::TempDir scratch;
  const std::filesystem::path dir{scratch.path()};
  ThrowawayCa() {
    std::string d = dir.string();
    std::string script = std::format(
        "cd {0} && "
        "for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 "
        "-subj /CN=zorbe-test-$ca >/dev/null 2>&1 || exit 1; done && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA other.pem -CAkey other.key -CAcreateserial -out other-server.pem "
        "-days 2 -extfile ext.cnf >/dev/null 2>&1 && "
        "openssl x509 -req -in server.csr -CA {1}/root-ca.pem -CAkey {1}/root-ca.key -CAserial builtin.srl "
        "-CAcreateserial -out builtin-server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
        d, ZORBE_TEST_BUILTIN_ROOT_DIR);
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  std::string file(const char* name) const { return (dir / name).string(); }
};

TEST(HttpClientTlsTest, TrustsTheBuiltInRootsBesideTheSystemStore) {
  ThrowawayCa ca;
  auto tls_server = [&](const char* cert) {
    return std::make_unique<FakeHttpServer>(std::vector<std::string>{
        "--store", "--tls-cert", ca.file(cert), "--tls-key", ca.file("server.key")});
  };
  auto builtin = tls_server("builtin-server.pem");
  auto private_ca = tls_server("server.pem");
  auto neither = tls_server("other-server.pem");
  std::filesystem::create_directories(ca.dir / "certs");
  std::filesystem::copy_file(ca.file("ca.pem"), ca.dir / "certs" / "ca.pem");
  ASSERT_EQ(std::system(std::format("openssl rehash {} >/dev/null 2>&1", (ca.dir / "certs").string()).c_str()), 0);

  struct Case {
    const char* signer;
    FakeHttpServer* server;
    std::string cert_file;  // empty: unset
    std::string cert_dir;   // empty: unset
    bool trusted;
  };
  const Case cases[] = {
      // A private CA in place of the system store keeps the built-in roots.
      {"built-in", builtin.get(), ca.file("ca.pem"), "", true},
      {"built-in", builtin.get(), "", (ca.dir / "certs").string(), true},
      {"built-in", builtin.get(), "", "", true},
      {"private", private_ca.get(), ca.file("ca.pem"), "", true},
      {"private", private_ca.get(), "", (ca.dir / "certs").string(), true},
      // Trusted by neither the built-in roots nor the store.
      {"private", private_ca.get(), "", "", false},
      {"neither", neither.get(), ca.file("ca.pem"), "", false},
  };
  for (const auto& c : cases) {
    std::string label = std::format("{} SSL_CERT_FILE={} SSL_CERT_DIR={}", c.signer, c.cert_file, c.cert_dir);
    // The variables are read when the client is made, and put back before it sends.
    auto client = [&] {
      ScopedEnv env;
      for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", c.cert_file}, std::pair{"SSL_CERT_DIR", c.cert_dir}}) {
        if (value.empty()) {
          env.unset(name);
        } else {
          env.set(name, value);
        }
      }
      return HttpClient::create();
    }();
    auto result = send(client, get(c.server->url("/none", "https")));
    EXPECT_EQ(result.has_value(), c.trusted) << label << ": " << (result ? "" : result.error().message);
    if (!c.trusted && !result) {
      EXPECT_TRUE(result.error().message.starts_with("error sending request")) << result.error().message;
    }
  }
}

TEST(HttpClientTlsTest, HttpsProxyIsTrustedThroughTheBuiltInRoots) {
  ThrowawayCa ca;
  FakeHttpServer proxy{{"--tls-cert", ca.file("builtin-server.pem"), "--tls-key", ca.file("server.key")}};
  auto client = [&] {
    ScopedEnv env;
    env.set("SSL_CERT_FILE", ca.file("ca.pem")).unset("SSL_CERT_DIR");
    env.unset("HTTP_PROXY").set("http_proxy", proxy.url("", "https"));
    return HttpClient::create();
  }();
  // Nothing listens on port 1: the answer can only come from the proxy.
  auto result = send(client, get("http://127.0.0.1:1/none"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 404);
}

}  // namespace
}  // namespace zorbe::platform
