// The remote-call client with service authentication, against the scripted
// gRPC fake serving both the auth service and the remote-call services.
#include <gtest/gtest.h>

#include <thread>

#include "remote_call_fake_process.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/remote_call/blocking.h"
#include "zorbe/runtime/v1/runtime.pb.h"

namespace zorbe::remote_call {
namespace {

namespace rpc = ::zorbe::runtime::v1;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;
using Kind = RemoteCallError::Kind;
using std::chrono::milliseconds;

const std::string kEnqueue(protos::kEnqueueRemoteCallPath);
const std::string kPurge(protos::kPurgeQueuePath);
const std::string kAuth(protos::kGetInternalWorkingTokenPath);
constexpr const char* kExchangeToken = "exchange-secret";

// Scripts one exchange answer. The value goes into the JSON unescaped, so it must hold no quotes
// or backslashes.
FakeAnswer token(std::string_view value, double lifetime_s) {
  return FakeAnswer::auth("{\"token\": \"" + std::string(value) + "\", \"expires_in_s\": " +
                          std::to_string(lifetime_s) + "}");
}

FakeAnswer enqueued() {
  rpc::EnqueueRemoteCallResponse r;
  r.set_call_id("id");
  return FakeAnswer::with_messages({std::string(platform::as_text(protos::encode(r)))});
}

// Requests permission 3 and leaves the last two authentication settings empty, so the library
// defaults apply. The short poll delays keep tests quick.
RemoteCallClientConfig config_for(const std::string& endpoint, const std::string& auth_endpoint) {
  RemoteCallClientConfig config;
  config.endpoint = endpoint;
  config.initial_poll_delay = Duration::from_millis(10);
  config.max_poll_delay = Duration::from_millis(100);
  config.poll_backoff_multiplier = 2.0;
  config.service_auth = ServiceAuthConfig{auth_endpoint, kExchangeToken, {3}, {}, {}};
  return config;
}

// Nothing listens on this port, so a connection to it is refused.
std::string unreachable() { return "http://127.0.0.1:" + std::to_string(testing::closed_port()); }

// Shows which source wins for one header: the working token replaces a default authorization
// entry, and a per-call entry replaces the working token.
TEST(ServiceAuthClientTest, WorkingTokenOnTheWireAndComposition) {
  FakeScript script;
  script.add(kAuth, token("work-1", 3600)).add(kEnqueue, enqueued());
  FakeServer server(script);
  auto config = config_for(server.endpoint(), server.endpoint());
  config.metadata = {{"authorization", "Basic default"}, {"x-default", "d"}};
  auto client = BlockingRemoteCallClient::connect(config);
  ASSERT_TRUE(client) << client.error().to_string();

  ASSERT_TRUE(client->enqueue("f", "", std::nullopt));
  // The capitalised key is lower-cased before it is stored, so it meets the working token's entry
  // under the same name and replaces it instead of being sent beside it.
  ASSERT_TRUE(client->enqueue("f", "", HeaderList{{"Authorization", "Bearer mine"}, {"x-zorbe-server", "other"}}));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, kAuth);  // the exchange comes first
  EXPECT_EQ(calls[0].values("authorization"), std::vector<std::string>{"Bearer exchange-secret"});
  // Field 1, one byte long, holding permission 3 from config_for().
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{"\x0a\x01\x03"});
  EXPECT_TRUE(calls[0].has_deadline);  // the auth channel's per-request limit
  EXPECT_FALSE(calls[1].has_deadline);

  EXPECT_EQ(calls[1].values("authorization"), std::vector<std::string>{"Bearer work-1"});
  // Neither the configured metadata nor this call names x-zorbe-server, so the client added the
  // entry itself.
  EXPECT_EQ(calls[1].values("x-zorbe-server"), std::vector<std::string>{"tarvex"});
  EXPECT_EQ(calls[1].values("x-default"), std::vector<std::string>{"d"});
  EXPECT_EQ(calls[2].values("authorization"), std::vector<std::string>{"Bearer mine"});
  EXPECT_EQ(calls[2].values("x-zorbe-server"), std::vector<std::string>{"other"});
}

TEST(ServiceAuthClientTest, SetUpFailures) {
  FakeScript script;
  // An empty token is a well-formed answer that the client must still refuse; it serves the third
  // case below.
  script.add(kAuth, token("", 3600));
  FakeServer server(script);
  struct Case {
    std::string auth_endpoint;
    std::string exchange_token;
    std::string endpoint;
    std::string text;
  };
  // The first two cases are refused locally: a newline cannot stand in a header, and a space
  // cannot stand in the URI. The third gets as far as an exchange.
  const Case cases[] = {
      {server.endpoint(), "token\n", server.endpoint(),
       "service auth error: exchange token contains invalid header characters"},
      {"http://a b", kExchangeToken, server.endpoint(), "service auth error: invalid endpoint URI: invalid URI"},
      {server.endpoint(), kExchangeToken, server.endpoint(),
       "service auth error: working token is empty or expired"},
  };
  for (const auto& c : cases) {
    auto config = config_for(c.endpoint, c.auth_endpoint);
    config.service_auth->exchange_token = c.exchange_token;
    auto client = BlockingRemoteCallClient::connect(config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), Kind::kServiceAuth);
    EXPECT_EQ(client.error().to_string(), c.text);
  }
  // Only the third case reached the auth service, and nothing else was called.
  EXPECT_EQ(server.calls().size(), 1u);

  // Auth is set up before the remote-call endpoint is looked at.
  auto both_down = BlockingRemoteCallClient::connect(config_for(unreachable(), unreachable()));
  // With both endpoints down the kind shows which one was tried: looking at the remote-call
  // endpoint first would have given kTransport.
  ASSERT_FALSE(both_down);
  EXPECT_EQ(both_down.error().kind(), Kind::kServiceAuth);
  EXPECT_TRUE(both_down.error().to_string().starts_with("service auth error: status: Unavailable"))
      << both_down.error().to_string();
  // Error texts may end up in logs, so the exchange token must not appear in them.
  EXPECT_EQ(both_down.error().to_string().find(kExchangeToken), std::string::npos);
}

TEST(ServiceAuthClientTest, RefreshTaskStopsWhenConnectFailsLater) {
  // A token that lives 300.4 s makes the next refresh due 0.4 s later.
  FakeScript script;
  script.add(kAuth, token("w", 300.4));
  FakeServer server(script);
  // Authentication succeeds here and the refresh task is running when the remote-call connection
  // is refused, so the failing connect has to stop it.
  auto refused = BlockingRemoteCallClient::connect(config_for(unreachable(), server.endpoint()));
  EXPECT_EQ(refused.error().to_string(), "transport error: transport error");

  // Second way to fail late: both endpoints work, but the default metadata is refused after the
  // connection is made.
  auto config = config_for(server.endpoint(), server.endpoint());
  config.metadata = {{"bad\nkey", "v"}};
  auto bad_metadata = BlockingRemoteCallClient::connect(config);
  EXPECT_EQ(bad_metadata.error().kind(), Kind::kInvalidMetadataKey);

  // Longer than twice the 0.4 s until a refresh, so a task left running by either connect would
  // have added a third exchange.
  std::this_thread::sleep_for(milliseconds(900));
  EXPECT_EQ(server.calls(kAuth).size(), 2u);  // one exchange per connect, no refresh
}

TEST(ServiceAuthClientTest, RefreshRunsWhileTheClientLivesAndStopsWithIt) {
  FakeScript script;
  // Both tokens live 300.4 s, so a refresh follows about 0.4 s after each. The fake repeats its
  // last answer, so later exchanges also return w2.
  script.add(kAuth, token("w1", 300.4)).add(kAuth, token("w2", 300.4)).add(kPurge, FakeAnswer::with_messages({""}));
  FakeServer server(script);
  {
    auto client = BlockingRemoteCallClient::connect(config_for(server.endpoint(), server.endpoint()));
    ASSERT_TRUE(client) << client.error().to_string();
    // The first call is the exchange made by connect, the second is the refresh.
    auto calls = server.wait_for_calls(2, milliseconds(3000));
    ASSERT_EQ(calls.size(), 2u);
    // The refreshed token is stored once the exchange's answer is read,
    // a moment after the service saw the request.
    std::vector<std::string> sent;
    // Up to 60 purges, 50 ms apart, give the new token about 3 s to show up on the wire.
    for (int i = 0; i < 60 && sent != std::vector<std::string>{"Bearer w2"}; ++i) {
      if (i > 0) std::this_thread::sleep_for(milliseconds(50));
      ASSERT_TRUE(client->purge_all());
      sent = server.calls(kPurge).back().values("authorization");
    }
    EXPECT_EQ(sent, std::vector<std::string>{"Bearer w2"});
  }
  // w2 is itself renewed every 0.4 s, so the number of exchanges is not fixed; it is read once the
  // client is gone and must then stay the same.
  size_t exchanges = server.calls(kAuth).size();
  // Spans about three refresh periods.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(server.calls(kAuth).size(), exchanges);
}

TEST(ServiceAuthClientTest, ReleaseDoesNotWaitForARefreshInFlight) {
  FakeScript script;
  // The first token is due for renewal after about 0.2 s, and that second exchange never gets an
  // answer.
  script.add(kAuth, token("w1", 300.2)).add(kAuth, FakeAnswer::hanging());
  FakeServer server(script);
  auto client = BlockingRemoteCallClient::connect(config_for(server.endpoint(), server.endpoint()));
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_EQ(server.wait_for_calls(2, milliseconds(3000)).size(), 2u);  // the refresh hangs now
  auto start = std::chrono::steady_clock::now();
  { auto released = std::move(*client); }
  // The client was moved into a local that ended at its closing brace, so this measures its
  // destruction while the exchange is still open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
}

}  // namespace
}  // namespace zorbe::remote_call
