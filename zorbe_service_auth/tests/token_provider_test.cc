// Token exchange and refresh against the scripted gRPC fake
// (testing/fakes/remote_call_fake.py), run as a separate process per test.
#include "zorbe/service_auth/token_provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "remote_call_fake_process.h"
#include "zorbe/platform/event.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/protos/methods.h"
#include "zorbe/testing/env.h"

namespace zorbe::service_auth {
namespace {

using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;
using std::chrono::milliseconds;

const std::string kAuth(protos::kGetInternalWorkingTokenPath);
constexpr const char* kExchangeToken = "ex-secret-123";

// Collects the events of the service-auth target.
class Events : public platform::event::Receiver {
 public:
  // Events of other targets would upset the tests that compare the collected lines by position or
  // as a whole.
  bool enabled(std::string_view target, platform::log::Level) const override {
    return target == "zorbe_service_auth";
  }
  // Flattens an event to its message followed by " key=value" for each field, in field order, so
  // tests can match one string, as in "... retrying error=... retry_in=1s". The lock is needed
  // because run() emits from the runtime while the test body is executing.
  void receive(const platform::event::Event& event) override {
    std::lock_guard guard(lock_);
    std::string line(event.message);
    for (const auto& field : event.fields) line += " " + std::string(field.key) + "=" + field.value;
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Gives each test its own runtime, completion queue and event collector. builder() and build()
// prepare a provider for a given endpoint, and refresh() drives a single exchange from the plain
// test thread; tests of run() spawn it on runtime_ instead.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*platform::Runtime::create());
    queue_ = platform::GrpcCompletionQueue::create();
    events_ = std::make_shared<Events>();
    platform::event::set_receiver(events_);
  }
  void TearDown() override {
    platform::event::set_receiver(nullptr);
    queue_->shutdown();
    runtime_.reset();
  }

  // The retry test relies on the zero retry interval to show the floor that run() applies. The two
  // permissions end up in the request bytes that the refresh test compares, so changing them
  // changes that expectation.
  ExchangeTokenProviderBuilder builder(const std::string& endpoint, std::string token = kExchangeToken,
                                       platform::Duration rpc_timeout = platform::Duration::from_secs(5)) {
    ExchangeTokenProviderBuilder b;
    b.endpoint = endpoint;
    b.requested_permissions = {1, 40};
    b.rpc_timeout = rpc_timeout;
    b.retry_interval = platform::Duration::zero();
    b.exchange_token = platform::Secret(std::move(token));
    b.queue = queue_;
    return b;
  }

  // Throws instead of asserting, as gtest's fatal assertions need a function that returns void;
  // gtest reports the exception as a test failure.
  std::pair<ExchangeTokenProvider, WorkingTokenInterceptor> build(
      const std::string& endpoint, platform::Duration rpc_timeout = platform::Duration::from_secs(5)) {
    auto built = builder(endpoint, kExchangeToken, rpc_timeout).build();
    if (!built) throw std::runtime_error(built.error().to_string());
    return std::move(*built);
  }

  std::expected<void, ServiceAuthError> refresh(ExchangeTokenProvider& provider) {
    return *runtime_->block_on(provider.refresh_once());
  }

  std::unique_ptr<platform::Runtime> runtime_;
  std::shared_ptr<platform::GrpcCompletionQueue> queue_;
  std::shared_ptr<Events> events_;
};

TEST_F(ProviderTest, BuildFailuresAndLazyChannel) {
  EXPECT_EQ(builder("http://a b").build().error().to_string(), "invalid endpoint URI: invalid URI");
  EXPECT_EQ(builder("not a uri").build().error().to_string(), "invalid endpoint URI: invalid URI");
  EXPECT_EQ(builder("not a uri").build().error().kind(), ServiceAuthError::Kind::kInvalidEndpoint);
  // Covers a trailing newline, DEL, a control character, a tab and non-ASCII bytes: none of them
  // is printable ASCII. The endpoint is valid, so the token check, which comes last, is reached.
  for (std::string token : {std::string("tok\n"), std::string("tok\x7f"), std::string("t\x01"),
                            std::string("t\tab"), std::string("caf\xc3\xa9")}) {
    auto built = builder("http://127.0.0.1:1", token).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), ServiceAuthError::Kind::kInvalidToken);
    EXPECT_EQ(built.error().to_string(), "exchange token contains invalid header characters");
  }
  // Nothing is contacted while building.
  EXPECT_TRUE(builder("http://127.0.0.1:" + std::to_string(testing::closed_port())).build());
  EXPECT_TRUE(builder("localhost:50051").build());  // no scheme: a plain channel
  EXPECT_EQ(builder("").build().error().to_string(), "invalid endpoint URI: invalid URI");
}

TEST_F(ProviderTest, UserAgentAndTrustRootsAreCheckedWhileBuilding) {
  auto with_agent = builder("http://127.0.0.1:1");
  // A line break would let the value start a second header, so the whole value has to be refused,
  // not cut.
  with_agent.user_agent = "agent\r\nx-injected: 1";
  auto refused = std::move(with_agent).build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ServiceAuthError::Kind::kInvalidUserAgent);
  EXPECT_EQ(refused.error().to_string(), "invalid user agent: user agent is not a valid header value");

  // Only a TLS endpoint reads the trust roots.
  testing::ScopedEnv env;
  // The missing file makes reading the trust roots fail, which reveals the endpoints that read
  // them: the http build still succeeds and the https one does not.
  env.set("SSL_CERT_FILE", "/nonexistent/roots.pem");
  EXPECT_TRUE(builder("http://127.0.0.1:1").build());
  auto tls = builder("https://127.0.0.1:1").build();
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), ServiceAuthError::Kind::kTlsConfig);
  EXPECT_EQ(tls.error().to_string(), "TLS config error: cannot read certificate file /nonexistent/roots.pem");
}

TEST_F(ProviderTest, RefreshSendsTheExchangeTokenAndFillsTheSlot) {
  FakeScript script;
  script.add(kAuth, FakeAnswer::auth(R"({"token": "work-1", "expires_in_s": 3600})"));
  FakeServer server(script);
  auto [provider, interceptor] = build(server.address());  // without a scheme: plaintext

  HeaderList before;
  EXPECT_FALSE(interceptor.call(before));  // empty until the first exchange
  // Taken before the exchange, so the measured span is the token's 3600 s plus the time up to the
  // reply, less small delays; the bounds leave 10 s below and 1 s above.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(refresh(provider));
  HeaderList after;
  ASSERT_TRUE(interceptor.call(after));
  EXPECT_EQ(after.at(0), (std::pair<std::string, std::string>{"authorization", "Bearer work-1"}));
  auto lifetime = provider.deadline() - start;
  EXPECT_GT(lifetime, std::chrono::seconds(3590));
  EXPECT_LT(lifetime, std::chrono::seconds(3601));

  auto call = server.calls(kAuth).at(0);
  EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"Bearer ex-secret-123"});
  EXPECT_EQ(call.values("x-zorbe-server"), std::vector<std::string>{"tarvex"});
  // Compares the encoded request as a whole, including the order of the permissions.
  EXPECT_EQ(call.requests, std::vector<std::string>{"\x0a\x02\x01\x28"});
  auto lines = events_->lines();
  EXPECT_EQ(lines, std::vector<std::string>{"ExchangeTokenProvider: working token refreshed"});
}

// A signed 64-bit count of nanoseconds holds about 292 years, far less than the more than 7,900
// years left until this expiry, so an unclamped sum would overflow. The 50-year bound checks for a
// far-off deadline without fixing where the clamp lies.
TEST_F(ProviderTest, TokensThatNeverExpireAreAccepted) {
  // 9999-12-31T23:59:59Z, a common "never expires" value.
  FakeScript script;
  script.add(kAuth, FakeAnswer::auth(R"({"token": "forever", "expires_at": {"seconds": 253402300799}})"));
  FakeServer server(script);
  auto [provider, interceptor] = build(server.endpoint());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(refresh(provider));
  HeaderList m;
  ASSERT_TRUE(interceptor.call(m));
  EXPECT_EQ(m.at(0).second, "Bearer forever");
  // The deadline is clamped, not wrapped into the past.
  EXPECT_GT(provider.deadline() - start, std::chrono::hours(24 * 365 * 50));
}

TEST_F(ProviderTest, UndecodableAnswerCarriesTheResponseHeaders) {
  FakeAnswer undecodable = FakeAnswer::with_messages({"\x0a\x01\xff"});
  undecodable.initial_metadata = {{"x-served-by", "auth-7"}};
  FakeScript script;
  script.add(kAuth, undecodable);
  FakeServer server(script);
  auto [provider, interceptor] = build(server.endpoint());
  auto result = refresh(provider);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().status(), nullptr);
  // The status object keeps the real header value, while the text below prints it as Sensitive, so
  // logging the error does not reveal it.
  EXPECT_EQ(result.error().status()->metadata, (HeaderList{{"x-served-by", "auth-7"}}));
  std::string text = result.error().to_string();
  EXPECT_TRUE(text.starts_with("status: Internal, message: \"failed to decode")) << text;
  EXPECT_NE(text.find("\"x-served-by\": Sensitive"), std::string::npos) << text;
  EXPECT_EQ(text.find("auth-7"), std::string::npos) << text;
}

TEST_F(ProviderTest, RefreshFailuresLeaveSlotAndDeadlineAlone) {
  using Kind = ServiceAuthError::Kind;
  struct Case {
    FakeAnswer answer;
    Kind kind;
    std::string text_prefix;
    // Just the hanging answer overrides this, with 500 ms, so that its DeadlineExceeded comes
    // quickly.
    platform::Duration rpc_timeout = platform::Duration::from_secs(5);
  };
  FakeAnswer undecodable = FakeAnswer::with_messages({"\x0a\x01\xff"});
  FakeAnswer slow = FakeAnswer::hanging();
  // The rows reach different checks in refresh_once(). Seconds of -5 lie outside the accepted
  // timestamp range and give "invalid expiration"; an expiry 1 s ago is in range, passes that
  // check and fails the later one as expired. The token with the control character has a good
  // expiry, so it gets as far as the header check.
  const Case cases[] = {
      {FakeAnswer::status(7, "denied"), Kind::kStatus,
       "status: PermissionDenied, message: \"denied\", details: [], metadata: MetadataMap"},
      {FakeAnswer::auth(R"({"token": "w", "expires_at": null})"), Kind::kInvalidResponse,
       "GetInternalWorkingToken: missing expires_at"},
      {FakeAnswer::auth(R"({"token": "w", "expires_at": {"seconds": -5}})"), Kind::kInvalidResponse,
       "GetInternalWorkingToken: invalid expiration"},
      {FakeAnswer::auth(R"({"token": "", "expires_in_s": 3600})"), Kind::kInvalidResponse,
       "working token is empty or expired"},
      {FakeAnswer::auth(R"({"token": "w", "expires_in_s": -1})"), Kind::kInvalidResponse,
       "working token is empty or expired"},
      {FakeAnswer::auth(R"({"token": "w\u0001", "expires_in_s": 3600})"), Kind::kInvalidToken,
       "working token contains invalid header characters"},
      {undecodable, Kind::kStatus,
       "status: Internal, message: \"failed to decode Protobuf message: "
       "GetInternalWorkingTokenResponse.access_token: invalid string value: data is not UTF-8 encoded\""},
      {slow, Kind::kStatus, "status: DeadlineExceeded", platform::Duration::from_millis(500)},
  };
  for (const auto& c : cases) {
    FakeScript script;
    script.add(kAuth, c.answer);
    FakeServer server(script);
    auto [provider, interceptor] = build(server.endpoint(), c.rpc_timeout);
    auto deadline = provider.deadline();
    auto result = refresh(provider);
    ASSERT_FALSE(result) << c.text_prefix;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text_prefix;
    EXPECT_EQ(result.error().status() != nullptr, c.kind == Kind::kStatus) << c.text_prefix;
    std::string text = result.error().to_string();
    EXPECT_TRUE(text.starts_with(c.text_prefix)) << text;
    EXPECT_EQ(text.find("ex-secret"), std::string::npos);
    EXPECT_EQ(provider.deadline(), deadline);
    HeaderList m;
    EXPECT_FALSE(interceptor.call(m));
  }
}

TEST_F(ProviderTest, RunRefreshesBeforeExpiryAndStopsWhenCancelled) {
  FakeScript script;
  // 300.8 s: the next refresh is due 0.8 s later.
  script.add(kAuth, FakeAnswer::auth(R"({"token": "w1", "expires_in_s": 300.8})"))
      .add(kAuth, FakeAnswer::auth(R"({"token": "w2", "expires_in_s": 3600})"));
  FakeServer server(script);
  auto [provider, interceptor] = build(server.endpoint());
  ASSERT_TRUE(refresh(provider));
  double start = testing::monotonic_seconds();

  platform::CancellationToken cancel;
  // The provider is moved into the task and is not used afterwards. The interceptor keeps working
  // because it shares the slot.
  auto task = runtime_->spawn(ExchangeTokenProvider::run(std::move(provider), cancel.child_token()));
  auto calls = server.wait_for_calls(2, milliseconds(3000));
  ASSERT_EQ(calls.size(), 2u);
  // The refresh is due at 0.8 s: the lower bound allows for the time between the exchange and the
  // start reading, the upper one for scheduling delays.
  EXPECT_GE(calls[1].time - start, 0.7);
  EXPECT_LT(calls[1].time - start, 1.6);
  // The fake has recorded the second call by now, but the client may still be handling the reply;
  // the pause lets it fill the slot.
  std::this_thread::sleep_for(milliseconds(100));
  HeaderList m;
  ASSERT_TRUE(interceptor.call(m));
  EXPECT_EQ(m.at(0).second, "Bearer w2");

  // The second token lives an hour, so the task is in its long sleep and takes the branch that
  // reports the shutdown.
  cancel.cancel();
  ASSERT_TRUE(runtime_->block_on(task.join()).has_value());
  auto lines = events_->lines();
  EXPECT_EQ(lines.back(), "ExchangeTokenProvider: shutdown requested");
  // The slot keeps its last token after the task ended.
  HeaderList later;
  ASSERT_TRUE(interceptor.call(later));
  EXPECT_EQ(later.at(0).second, "Bearer w2");
}

TEST_F(ProviderTest, FailedRefreshesAreRetriedWithAFloorAndReported) {
  FakeScript script;
  script.add(kAuth, FakeAnswer::auth(R"({"token": "w1", "expires_in_s": 300.3})"))
      .add(kAuth, FakeAnswer::status(14, "auth down"));
  FakeServer server(script);
  auto [provider, interceptor] = build(server.endpoint());
  ASSERT_TRUE(refresh(provider));

  platform::CancellationToken cancel;
  auto task = runtime_->spawn(ExchangeTokenProvider::run(std::move(provider), cancel.child_token()));
  // Refresh attempts at about 0.3 s and 1.3 s: a zero retry interval still waits 1 s.
  std::this_thread::sleep_for(milliseconds(1800));
  cancel.cancel();
  ASSERT_TRUE(runtime_->block_on(task.join()).has_value());
  auto calls = server.calls(kAuth);
  // One call from refresh() above and two from run(), at about 0.3 s and 1.3 s; another attempt
  // would be due at about 2.3 s, after the cancel at 1.8 s.
  EXPECT_EQ(calls.size(), 3u);
  auto lines = events_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("ExchangeTokenProvider: token refresh failed, retrying error=status: "
                                   "Unavailable, message: \"auth down\""))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" retry_in=1s")) << lines[1];
  // Cancelled while waiting to retry: ends silently.
  EXPECT_NE(lines.back(), "ExchangeTokenProvider: shutdown requested");
  // The working token must not reach the event log, neither in a message nor in an error field.
  for (const auto& line : lines) EXPECT_EQ(line.find("w1"), std::string::npos);
  HeaderList m;
  ASSERT_TRUE(interceptor.call(m));
  EXPECT_EQ(m.at(0).second, "Bearer w1");  // the last token stays
}

TEST_F(ProviderTest, ShortLivedTokensAreNotExchangedBackToBack) {
  FakeScript script;
  // At 2 s the token is inside the refresh margin from the start. Half of the just under 2 s left
  // falls below the 1 s floor, so the floor applies and the next exchange comes after about 1 s.
  script.add(kAuth, FakeAnswer::auth(R"({"token": "w", "expires_in_s": 2})"));
  FakeServer server(script);
  auto [provider, interceptor] = build(server.endpoint());
  ASSERT_TRUE(refresh(provider));
  platform::CancellationToken cancel;
  auto task = runtime_->spawn(ExchangeTokenProvider::run(std::move(provider), cancel.child_token()));
  // Ends between the first exchange by run() at about 1 s and its next at about 2 s, so two calls
  // are expected; the bounds below allow one more or one fewer.
  std::this_thread::sleep_for(milliseconds(1500));
  cancel.cancel();
  ASSERT_TRUE(runtime_->block_on(task.join()).has_value());
  // The first exchange, then one after half the token's lifetime: never a
  // stream of back-to-back exchanges.
  EXPECT_GE(server.calls(kAuth).size(), 1u);
  EXPECT_LE(server.calls(kAuth).size(), 3u);
}

}  // namespace
}  // namespace zorbe::service_auth
