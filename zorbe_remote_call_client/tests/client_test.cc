// End-to-end tests of the remote-call client against the scripted gRPC fake
// (testing/fakes/remote_call_fake.py), run as a separate process per test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "remote_call_fake_process.h"
#include "zorbe/testing/env.h"
#include "zorbe/testing/expected.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/platform/runtime.h"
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
const std::string kPoll(protos::kPollRemoteCallPath);
const std::string kPurge(protos::kPurgeQueuePath);
const std::string kCall(protos::kCallFunctionPath);
const std::string kAuth(protos::kGetInternalWorkingTokenPath);

// Encodes the answer as it travels on the wire. The text is copied into the string before the
// temporary from encode() ends.
std::string enqueued(std::string_view id) {
  rpc::EnqueueRemoteCallResponse r;
  r.set_call_id(std::string(id));
  return std::string(platform::as_text(protos::encode(r)));
}

// The status is a plain number cast to the enum, so tests can also send values that have no name,
// such as 7 or 9. Each chunk becomes one results entry and each error text one errors entry, in
// the order given.
std::string poll_answer(int status, std::vector<std::string> chunks = {}, std::string cursor = {},
                        std::vector<std::string> errors = {}) {
  rpc::PollRemoteCallResponse r;
  r.set_status(static_cast<rpc::RemoteCallStatus>(status));
  for (auto& c : chunks) r.add_results()->set_feather_stream(c);
  r.set_cursor(cursor);
  for (auto& e : errors) r.add_errors()->set_message(e);
  return std::string(platform::as_text(protos::encode(r)));
}

std::string chunk(std::string bytes) {
  rpc::CallFunctionResponse r;
  r.set_feather_stream(std::move(bytes));
  return std::string(platform::as_text(protos::encode(r)));
}

// The common case: a single message followed by an OK status.
FakeAnswer one(std::string message) { return FakeAnswer::with_messages({std::move(message)}); }

// The delays double from 20 ms up to 200 ms: 20, 40, 80, 160, 200. Tests that measure the gaps
// between polls count on these numbers, so change them together.
RemoteCallClientConfig config_for(const FakeServer& server) {
  RemoteCallClientConfig config;
  config.endpoint = server.endpoint();
  config.initial_poll_delay = Duration::from_millis(20);
  config.max_poll_delay = Duration::from_millis(200);
  config.poll_backoff_multiplier = 2.0;
  return config;
}

// For tests where connecting is not the subject: a failure throws and ends the test with the error
// text. Tests that examine a connect error call BlockingRemoteCallClient::connect() themselves.
BlockingRemoteCallClient connect(RemoteCallClientConfig config) {
  auto client = BlockingRemoteCallClient::connect(std::move(config));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------- connect

TEST(ConnectTest, EndpointThatIsNotAUriFailsWithoutNetwork) {
  RemoteCallClientConfig config;
  config.endpoint = "local host:1";
  auto client = BlockingRemoteCallClient::connect(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), Kind::kInvalidEndpoint);
  EXPECT_EQ(client.error().to_string(), "invalid endpoint URI `http://local host:1`: invalid URI");

  // An empty endpoint with TLS leaves a scheme without a host, which must be refused as well.
  config.endpoint = "";
  config.use_tls = true;
  EXPECT_EQ(BlockingRemoteCallClient::connect(config).error().to_string(),
            "invalid endpoint URI `https://`: invalid URI");
}

// The address is well formed, so it passes the URI check and fails at the connection attempt. The
// doubled text is the prefix from to_string() followed by the transport error's own text.
TEST(ConnectTest, RefusedEndpointIsATransportError) {
  RemoteCallClientConfig config;
  config.endpoint = "127.0.0.1:" + std::to_string(testing::closed_port());
  auto client = BlockingRemoteCallClient::connect(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), Kind::kTransport);
  EXPECT_EQ(client.error().to_string(), "transport error: transport error");
}

TEST(ConnectTest, DefaultMetadataIsCheckedAfterTheConnection) {
  FakeServer server(FakeScript{});
  auto config = config_for(server);
  // The valid pair comes first, to show that the error names the offending key and not simply the
  // first one.
  config.metadata = {{"good", "1"}, {"bad key", "2"}};
  auto client = BlockingRemoteCallClient::connect(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(), "invalid metadata key `bad key`: invalid gRPC metadata key name");

  // Nothing is checked before the connection: a refused endpoint wins.
  config.endpoint = "127.0.0.1:" + std::to_string(testing::closed_port());
  EXPECT_EQ(BlockingRemoteCallClient::connect(config).error().kind(), Kind::kTransport);
}

// The proxy address points at a closed port, so the test fails if the client honours any of the
// variables set here. The scoped environment ends with the lambda, which limits the change to the
// connect call.
TEST(ConnectTest, ProxyVariablesDoNotApply) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("direct")));
  FakeServer server(script);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto client = [&] {
    testing::ScopedEnv env;
    for (const char* name : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY"}) env.set(name, proxy);
    env.unset("no_proxy").unset("NO_PROXY");
    return BlockingRemoteCallClient::connect(config_for(server));
  }();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ(client->enqueue("f", "", std::nullopt).value(), "direct");
}

TEST(ConnectTest, LostServerGivesUnavailable) {
  // Declared outside the block so that the client outlives the server, which is gone at the
  // closing brace.
  std::optional<BlockingRemoteCallClient> client;
  {
    FakeServer server(FakeScript{});
    client.emplace(connect(config_for(server)));
  }
  auto result = client->enqueue("f", "", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status()->code, platform::StatusCode::kUnavailable);
  // The same loss seen through poll_next(): it has no error return, so the failure arrives as a
  // failed status with the error's text as message.
  auto poll = client->poll_next("id", "", 0);
  EXPECT_EQ(poll.status.kind(), RemoteCallStatus::Kind::kFailed);
  EXPECT_TRUE(poll.error_message->starts_with("gRPC status: status: Unavailable")) << *poll.error_message;
}

// Compares the number of threads in the process before and after clients come and go, both for
// connects that succeed and for connects that fail. Service authentication is switched on so that
// a refresh task is part of what has to be cleaned up.
TEST(ConnectTest, NoThreadIsLeftBehind) {
  FakeScript script;
  script.add(kAuth, FakeAnswer::auth(R"({"token": "w", "expires_in_s": 3600})"));
  FakeServer server(script);
  auto config = config_for(server);
  config.service_auth = ServiceAuthConfig{server.endpoint(), "x", {}, {}, {}};
  // Warm up once so that threads the transport keeps for the process exist.
  { auto warm = connect(config); }
  // Gives the warm-up client's own threads time to end, so that they do not raise the baseline and
  // hide a leak.
  std::this_thread::sleep_for(milliseconds(200));
  const size_t baseline = testing::thread_count();
  // Threads may take a moment to disappear, so the count is polled for up to 300 times 10 ms,
  // about 3 s, before it is judged.
  auto settle = [&] {
    for (int i = 0; i < 300 && testing::thread_count() > baseline; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return testing::thread_count();
  };
  for (int i = 0; i < 3; ++i) {
    auto client = connect(config);
    EXPECT_GT(testing::thread_count(), baseline);
    // No enqueue answer is scripted, so the call comes back with an error status. That is enough
    // to show that the connection was in use.
    ASSERT_TRUE(client.enqueue("f", "", std::nullopt).error().kind() == Kind::kStatus);
  }
  // Two failures at different depths: the bad key is found after the connection, and the bad URI
  // after authentication has already started its refresh task. Both must take their threads down.
  for (int i = 0; i < 3; ++i) {
    RemoteCallClientConfig bad = config;
    bad.metadata = {{"bad key", "v"}};
    ASSERT_FALSE(BlockingRemoteCallClient::connect(bad));
    bad.endpoint = "http://a b";
    ASSERT_FALSE(BlockingRemoteCallClient::connect(bad));
  }
  // At most the baseline, not equal to it, since threads from the warm-up may still end during the
  // test.
  EXPECT_LE(settle(), baseline);
}

// ---------------------------------------------------------------- enqueue

TEST(EnqueueTest, SendsTheRequestAndReturnsTheCallId) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("call-1"))).add(kEnqueue, one(enqueued("")));
  FakeServer server(script);
  auto client = connect(config_for(server));

  EXPECT_EQ(client.enqueue("f", "", std::nullopt).value(), "call-1");
  EXPECT_EQ(client.enqueue("f", "", HeaderList{}).value(), "");  // empty id passes as is
  auto calls = server.calls(kEnqueue);
  ASSERT_EQ(calls.size(), 2u);
  // The bytes 0a 01 66 are field 1 with the name "f"; 12 02 0a 00 is field 2, a nested message of
  // two bytes whose own field 1 is empty. The length 7 is passed because the string contains a
  // zero byte.
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{std::string("\x0a\x01\x66\x12\x02\x0a\x00", 7)});
  // No metadata and an empty metadata list must produce the same request.
  EXPECT_EQ(calls[0].requests, calls[1].requests);
  EXPECT_TRUE(calls[0].values("authorization").empty());
}

TEST(EnqueueTest, ComposesDefaultAndPerCallMetadata) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("id")));
  FakeServer server(script);
  auto config = config_for(server);
  // Mixed spellings on purpose: X-Default has to arrive in lower case, and x-over has to be
  // replaced by the per-call X-Over although the two differ in case.
  config.metadata = {{"X-Default", "d"}, {"x-over", "default"}, {"authorization", "Basic abc"}};
  auto client = connect(config);

  HeaderList per_call = {{"X-Over", "call"}, {"x-extra", "e"}, {"user-agent", "mine"}};
  ASSERT_TRUE(client.enqueue("f", "in", per_call));
  auto call = server.calls(kEnqueue).at(0);
  EXPECT_EQ(call.values("x-default"), std::vector<std::string>{"d"});
  EXPECT_EQ(call.values("x-over"), std::vector<std::string>{"call"});
  EXPECT_EQ(call.values("x-extra"), std::vector<std::string>{"e"});
  // Without service auth a default authorization goes out unchanged.
  EXPECT_EQ(call.values("authorization"), std::vector<std::string>{"Basic abc"});
  // The transport writes its own user-agent, so the test checks only that the caller's text does
  // not show up in it.
  for (const auto& agent : call.values("user-agent")) EXPECT_EQ(agent.find("mine"), std::string::npos);
}

TEST(EnqueueTest, InvalidPerCallPairSendsNothing) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("id")));
  FakeServer server(script);
  auto config = config_for(server);
  config.timeout = Duration::zero();  // the pair is checked before the timeout applies
  auto client = connect(config);
  // The first pair is valid, but one bad pair is enough to stop the call.
  auto key = client.enqueue("f", "", HeaderList{{"ok", "1"}, {"has space", "v"}});
  EXPECT_EQ(key.error().to_string(), "invalid metadata key `has space`: invalid gRPC metadata key name");
  // The error repeats the key in the caller's spelling and says nothing of the value.
  auto value = client.enqueue("f", "", HeaderList{{"X-Token", "secret\n"}});
  EXPECT_EQ(value.error().to_string(), "invalid metadata value for `X-Token`: failed to parse metadata value");
  EXPECT_EQ(value.error().to_string().find("secret"), std::string::npos);
  EXPECT_TRUE(server.calls().empty());
}

// Each enqueue below takes the next scripted answer, so the order of the calls must match the
// order of the script: an error status, no message, two messages, an undecodable message, and a
// message followed by an error.
TEST(EnqueueTest, AnswerShapesAndStatuses) {
  FakeScript script;
  script.add(kEnqueue, FakeAnswer::status(7, "no \"entry\""))
      .add(kEnqueue, FakeAnswer::with_messages({}))
      .add(kEnqueue, FakeAnswer::with_messages({enqueued("first"), enqueued("second")}))
      .add(kEnqueue, one(std::string("\x0a\x01\xff", 3)))
      .add(kEnqueue, FakeAnswer::with_messages({enqueued("late")}));
  // Changes the answer added last, so that it sends its message and then ends with status 9
  // instead of OK.
  script.methods[kEnqueue].back().code = 9;
  script.methods[kEnqueue].back().message = "after the answer";
  FakeServer server(script);
  auto client = connect(config_for(server));

  auto denied = client.enqueue("f", "", std::nullopt);
  ASSERT_EQ(denied.error().kind(), Kind::kStatus);
  EXPECT_EQ(denied.error().status()->code, platform::StatusCode::kPermissionDenied);
  EXPECT_EQ(denied.error().status()->message, "no \"entry\"");
  // Quotes inside the status message are escaped in the printed form, while the message field
  // above keeps them as sent.
  EXPECT_TRUE(denied.error().to_string().starts_with(
      "gRPC status: status: PermissionDenied, message: \"no \\\"entry\\\"\", details: [], metadata: "))
      << denied.error().to_string();

  // An OK status without any message cannot be a result, so the client turns it into an internal
  // error.
  auto missing = client.enqueue("f", "", std::nullopt);
  EXPECT_EQ(missing.error().status()->code, platform::StatusCode::kInternal);
  EXPECT_EQ(missing.error().status()->message, "Missing response message.");

  // A second message is ignored; the first one is the answer.
  EXPECT_EQ(client.enqueue("f", "", std::nullopt).value(), "first");

  // The scripted bytes are field 1, length 1, value ff, which is not valid UTF-8 for a string
  // field.
  auto undecodable = client.enqueue("f", "", std::nullopt);
  EXPECT_EQ(undecodable.error().status()->code, platform::StatusCode::kInternal);
  EXPECT_EQ(undecodable.error().status()->message,
            "failed to decode Protobuf message: EnqueueRemoteCallResponse.call_id: invalid string "
            "value: data is not UTF-8 encoded");

  // The status at the end decides: the id "late" did arrive, but the call still fails.
  auto trailer = client.enqueue("f", "", std::nullopt);
  EXPECT_EQ(trailer.error().status()->code, platform::StatusCode::kFailedPrecondition);
}

// When decoding fails on the client's side the status is made locally, yet the headers that came
// with the answer must still be attached, because they can tell which server sent it.
TEST(EnqueueTest, UndecodableAnswersCarryTheResponseHeaders) {
  FakeAnswer bad_enqueue = one(std::string("\x0a\x01\xff", 3));
  bad_enqueue.initial_metadata = {{"x-served-by", "node-3"}};
  // A length running past the end of the message.
  FakeAnswer bad_chunk = FakeAnswer::with_messages({chunk("ok"), std::string("\x0a\x05", 2)});
  bad_chunk.initial_metadata = {{"x-served-by", "node-4"}};
  FakeScript script;
  script.add(kEnqueue, bad_enqueue).add(kCall, bad_chunk);
  FakeServer server(script);
  auto client = connect(config_for(server));

  auto enqueued_error = client.enqueue("f", "", std::nullopt);
  auto streamed_error = client.call_ipc("f", "", std::nullopt);
  ASSERT_FALSE(enqueued_error) << *enqueued_error;
  ASSERT_FALSE(streamed_error);
  // The braces copy both errors, so the metadata is read from copies and this also exercises the
  // deep copy of the status.
  for (const RemoteCallError& error : {enqueued_error.error(), streamed_error.error()}) {
    ASSERT_EQ(error.kind(), Kind::kStatus);
    EXPECT_EQ(error.status()->code, platform::StatusCode::kInternal);
    bool found = false;
    for (const auto& [key, value] : error.status()->metadata) {
      if (key == "x-served-by") found = value.starts_with("node-");
    }
    EXPECT_TRUE(found) << error.to_string();
  }
}

TEST(EnqueueTest, StatusDetailsAreKept) {
  FakeScript script;
  FakeAnswer answer = FakeAnswer::status(5, "gone");
  answer.details = std::string("\x01\x02", 2);
  script.add(kEnqueue, answer);
  FakeServer server(script);
  auto client = connect(config_for(server));
  auto error = client.enqueue("f", "", std::nullopt).error();
  // The raw bytes are kept in the field; the printed text below shows them as decimal numbers.
  EXPECT_EQ(error.status()->details, std::string("\x01\x02", 2));
  EXPECT_NE(error.to_string().find("details: [1, 2]"), std::string::npos) << error.to_string();
}

// A server or gateway that does not speak gRPC answers with a plain HTTP status and no
// grpc-status, and the code is then derived from the HTTP status. 418 stands for statuses without
// a mapping of their own and gives kUnknown.
TEST(EnqueueTest, BareHttpStatusesMapToGrpcCodes) {
  using platform::StatusCode;
  const std::pair<int, StatusCode> cases[] = {
      {400, StatusCode::kInternal},    {401, StatusCode::kUnauthenticated}, {403, StatusCode::kPermissionDenied},
      {404, StatusCode::kUnimplemented}, {429, StatusCode::kUnavailable},   {502, StatusCode::kUnavailable},
      {503, StatusCode::kUnavailable}, {504, StatusCode::kUnavailable},     {418, StatusCode::kUnknown},
  };
  for (const auto& [http_status, code] : cases) {
    // The status is a start-up argument of this other fake, so each case needs a server of its
    // own.
    FakeServer server(FakeScript{}, std::nullopt, "remote_call_http2_fake.py",
                      {"--http-status", std::to_string(http_status)});
    auto client = connect(config_for(server));
    auto result = client.enqueue("f", "", std::nullopt);
    ASSERT_FALSE(result) << http_status;
    EXPECT_EQ(result.error().status()->code, code) << http_status << ": " << result.error().to_string();
    // The streaming call must report the same code as the single-answer call.
    auto chunks = client.call_ipc("f", "", std::nullopt);
    ASSERT_FALSE(chunks) << http_status;
    EXPECT_EQ(chunks.error().status()->code, code) << http_status;
  }
}

// gRPC C++ discards an incomplete message at the end of a response stream
// without any sign and reports the trailers' status: neither the call nor
// its reader can see the cut. This pins that known gap; once the transport
// reports the cut, this test fails and such calls must become errors.
TEST(StreamTest, CutShortLastMessageIsNotVisibleThroughTheTransport) {
  // Adds the gRPC message prefix: a zero byte for "not compressed", then the length in four bytes,
  // highest first. A message of 3 bytes gets 00 00 00 00 03 in front.
  auto framed = [](const std::string& message) {
    std::string out(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((message.size() >> shift) & 0xff);
    return out + message;
  };
  // The body travels as a command-line argument, which cannot hold zero bytes, so each byte
  // becomes two digits: 0x1f is written as 1f.
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  // One whole message, then a prefix announcing 100 bytes of which 3 come,
  // then grpc-status 0.
  const std::string cut = std::string("\0\0\0\0\x64", 5) + "abc";
  {
    FakeServer server(FakeScript{}, std::nullopt, "remote_call_http2_fake.py",
                      {"--body-hex", hex(framed(chunk("A")) + cut)});
    auto client = connect(config_for(server));
    // The whole chunk is returned and the call succeeds, although three bytes of a second message
    // had arrived.
    EXPECT_EQ(client.call_ipc("f", "", std::nullopt).value(), std::vector<std::string>{"A"});
  }
  {
    // The same cut after a single-answer call: the id is complete, so the result looks normal.
    FakeServer server(FakeScript{}, std::nullopt, "remote_call_http2_fake.py",
                      {"--body-hex", hex(framed(enqueued("id")) + cut)});
    auto client = connect(config_for(server));
    EXPECT_EQ(client.enqueue("f", "", std::nullopt).value(), "id");
  }
}

// ---------------------------------------------------------------- timeout

TEST(TimeoutTest, HangingServiceEndsWithTheConfiguredTimeout) {
  FakeScript script;
  script.add(kEnqueue, FakeAnswer::hanging());
  script.add(kPoll, FakeAnswer::hanging());
  script.add(kCall, FakeAnswer::hanging());
  FakeAnswer slow_purge = one(std::string(platform::as_text(protos::encode(rpc::PurgeQueueResponse{}))));
  // Longer than the 250 ms limit set below, so the purge at the end can succeed only if that limit
  // does not apply to it.
  slow_purge.delay_ms = 300;
  script.add(kPurge, slow_purge);
  FakeServer server(script);
  auto config = config_for(server);
  config.timeout = Duration::from_millis(250);
  auto client = connect(config);

  auto start = std::chrono::steady_clock::now();
  auto enqueue = client.enqueue("f", "", std::nullopt);
  double took = elapsed_since(start);
  EXPECT_EQ(enqueue.error().to_string(), "call timed out after 250ms");
  // The lower bound allows for a little timer inaccuracy. The upper one is generous so that a busy
  // machine does not fail the test, but it still rules out an endless wait.
  EXPECT_GE(took, 0.24);
  EXPECT_LT(took, 2.0);

  // The limit is kept by the client; no deadline travels to the service.
  EXPECT_FALSE(server.calls(kEnqueue).at(0).has_deadline);
  EXPECT_EQ(client.call_ipc("f", "x", std::nullopt).error().kind(), Kind::kTimeout);
  // A timed-out poll hands back the cursor and the count it was given, so the caller can poll
  // again from the same place.
  auto poll = client.poll_next("id", "c", 7);
  EXPECT_EQ(poll.status.kind(), RemoteCallStatus::Kind::kFailed);
  EXPECT_EQ(poll.error_message, "call timed out after 250ms");
  EXPECT_EQ(poll.cursor, "c");
  EXPECT_EQ(poll.poll_count, 7u);
  // Purges are never limited by the timeout.
  EXPECT_EQ(client.purge_function("f").value(), 0u);
}

// A zero timeout is a limit that has already passed, not a way to switch the limit off: the
// enqueue fails although an answer is scripted. Purges go through as before.
TEST(TimeoutTest, ZeroTimeout) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("id")));
  script.add(kPurge, one(std::string(platform::as_text(protos::encode(rpc::PurgeQueueResponse{})))));
  FakeServer server(script);
  auto config = config_for(server);
  config.timeout = Duration::zero();
  auto client = connect(config);
  EXPECT_EQ(client.enqueue("f", "", std::nullopt).error().to_string(), "call timed out after 0ns");
  EXPECT_TRUE(client.purge_all().value().empty());
  // The client stays usable after abandoned exchanges.
  EXPECT_TRUE(client.purge_all());
}

// ---------------------------------------------------------------- size limits

TEST(SizeLimitTest, ResponseAndRequestLimits) {
  // A CallFunctionResponse holding n payload bytes (n >= 2^21) is n + 5 bytes long.
  const size_t limit = 4 * 1024 * 1024;
  FakeScript script;
  // With a tag of one byte and a length of four, the first message is exactly 4194304 bytes long
  // and the second is one byte over.
  script.add(kCall, FakeAnswer::with_messages({chunk(std::string(limit - 5, 'a'))}))
      .add(kCall, FakeAnswer::with_messages({chunk(std::string(limit - 4, 'a'))}))
      .add(kCall, FakeAnswer::with_messages({chunk("0123456789")}));
  FakeServer server(script);
  {
    auto client = connect(config_for(server));
    auto at_limit = client.call_ipc("f", "", std::nullopt);
    ASSERT_TRUE(at_limit) << at_limit.error().to_string();
    EXPECT_EQ(at_limit->at(0).size(), limit - 5);
    auto over = client.call_ipc("f", "", std::nullopt);
    EXPECT_EQ(over.error().status()->code, platform::StatusCode::kOutOfRange);
    // The text carries both numbers, the size found and the limit, so this also pins the
    // arithmetic behind the payload sizes.
    EXPECT_EQ(over.error().status()->message,
              "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  }
  auto config = config_for(server);
  // The third scripted chunk has 10 payload bytes plus a tag byte and a length byte, so it is
  // exactly 12 bytes long.
  config.max_decoding_message_size = 12;
  config.max_encoding_message_size = 12;
  auto client = connect(config);
  // 12 message bytes pass the decoding limit exactly.
  EXPECT_TRUE(client.call_ipc("f", "", std::nullopt));
  size_t sent = server.calls(kCall).size();
  // The request is 24 bytes: 2 + 8 for the function name, then 2 + 12 for the nested input, which
  // is itself 2 + 10.
  auto big = client.enqueue("function", "0123456789", std::nullopt);
  EXPECT_EQ(big.error().status()->code, platform::StatusCode::kOutOfRange);
  EXPECT_EQ(big.error().status()->message,
            "Error, message length too large: found 24 bytes, the limit is: 12 bytes");
  EXPECT_EQ(server.calls(kCall).size(), sent);
  // The encoding limit is checked before sending, so the service does not see the oversized
  // request.
  EXPECT_TRUE(server.calls(kEnqueue).empty());
}

// Zero is taken literally as a limit and does not mean unlimited.
TEST(SizeLimitTest, ZeroDecodingLimitRefusesAnyNonEmptyAnswer) {
  FakeScript script;
  script.add(kEnqueue, one(enqueued("x")));
  script.add(kPurge, one(""));
  FakeServer server(script);
  auto config = config_for(server);
  config.max_decoding_message_size = 0;
  auto client = connect(config);
  EXPECT_EQ(client.enqueue("f", "", std::nullopt).error().status()->code, platform::StatusCode::kOutOfRange);
  EXPECT_TRUE(client.purge_all());  // an empty message is 0 bytes
}

// ---------------------------------------------------------------- polling

TEST(PollTest, BackoffAndCounting) {
  FakeScript script;
  script.add(kPoll, one(poll_answer(1)))                          // pending, empty: waits
      .add(kPoll, one(poll_answer(2, {"a", ""}, "c2")))           // running with chunks
      .add(kPoll, one(poll_answer(0)))                            // unspecified
      .add(kPoll, one(poll_answer(7)))                            // unknown
      .add(kPoll, one(poll_answer(4, {}, "", {"first", "second"})))
      .add(kPoll, one(poll_answer(4, {}, "", {""})))
      .add(kPoll, one(poll_answer(1)));
  FakeServer server(script);
  auto config = config_for(server);
  // Longer delays than config_for() sets, so that a poll which waits is clearly told apart from
  // one which does not.
  config.initial_poll_delay = Duration::from_millis(200);
  config.max_poll_delay = Duration::from_millis(1000);
  auto client = connect(config);

  auto start = std::chrono::steady_clock::now();
  auto pending = client.poll_next("id", "", 3);
  // 200 ms times 8 is 1.6 s, which the maximum cuts to 1 s; the bound sits slightly lower to allow
  // for timer inaccuracy.
  EXPECT_GE(elapsed_since(start), 0.99);  // delay for count 3: min(200ms * 2^3, 1s)
  EXPECT_EQ(pending.status.kind(), RemoteCallStatus::Kind::kPending);
  EXPECT_EQ(pending.poll_count, 4u);
  EXPECT_EQ(pending.cursor, "");
  EXPECT_FALSE(pending.error_message);

  start = std::chrono::steady_clock::now();
  auto running = client.poll_next("id", "c1", 5);
  // A count of 5 would mean the full second of delay, so finishing within 0.6 s shows that an
  // answer with chunks is returned at once.
  EXPECT_LT(elapsed_since(start), 0.6);
  EXPECT_EQ(running.chunks, (std::vector<std::string>{"a", ""}));
  // Progress resets the count, so the next empty answer starts again from the shortest delay.
  EXPECT_EQ(running.poll_count, 0u);
  EXPECT_EQ(running.cursor, "c2");

  // The count goes up only for a pending answer without chunks; an unspecified status resets it.
  EXPECT_EQ(client.poll_next("id", "", 2).poll_count, 0u);
  auto unknown = client.poll_next("id", "", 2);
  EXPECT_EQ(unknown.status.kind(), RemoteCallStatus::Kind::kUnknown);
  // The number the service sent is kept even though it has no name here.
  EXPECT_EQ(unknown.status.value(), 7);
  // Of several error texts the first is reported.
  EXPECT_EQ(client.poll_next("id", "", 0).error_message, "first");
  // An empty error text is still a message: the field holds an empty string and is not absent.
  EXPECT_EQ(client.poll_next("id", "", 0).error_message, "");
  // 2^64 - 1 is followed by 0, after the capped delay.
  EXPECT_EQ(client.poll_next("id", "", UINT64_MAX).poll_count, 0u);

  auto calls = server.calls(kPoll);
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].requests.at(0), "\x0a\x02id");                 // no cursor field
  // The literal is split because a hex escape takes in as many hex digits as follow, and the c and
  // the 1 would both count.
  EXPECT_EQ(calls[1].requests.at(0), "\x0a\x02id\x12\x02" "c1");
}

TEST(PollTest, FailedExchangeBecomesAFailedResult) {
  FakeScript script;
  script.add(kPoll, FakeAnswer::status(14, "down"));
  FakeServer server(script);
  auto client = connect(config_for(server));
  auto result = client.poll_next("id", "cur", 9);
  // Status 4 is the number for failed. No such answer came from the service; the client fills it
  // in itself.
  EXPECT_EQ(result.status.value(), 4);
  EXPECT_TRUE(result.chunks.empty());
  // Cursor and count come back unchanged, so nothing is skipped if the caller polls again after
  // the outage.
  EXPECT_EQ(result.cursor, "cur");
  EXPECT_EQ(result.poll_count, 9u);
  ASSERT_TRUE(result.error_message);
  EXPECT_TRUE(result.error_message->starts_with("gRPC status: status: Unavailable, message: \"down\""));
}

// ---------------------------------------------------------------- collection

TEST(CollectTest, GathersChunksInOrderAcrossPolls) {
  FakeScript script;
  // An answer with chunks is followed by the next poll at once, the two empty pending ones by
  // growing waits, and the completed one still contributes its own chunk before the run ends.
  script.add(kPoll, one(poll_answer(2, {"A", "B"}, "c1")))
      .add(kPoll, one(poll_answer(1)))
      .add(kPoll, one(poll_answer(1)))
      .add(kPoll, one(poll_answer(3, {"C"})));
  FakeServer server(script);
  auto client = connect(config_for(server));
  auto chunks = client.get_result_chunks("id");
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  EXPECT_EQ(*chunks, (std::vector<std::string>{"A", "B", "C"}));
  auto calls = server.calls(kPoll);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].requests.at(0), "\x0a\x02id");
  // The cursor from the first answer is passed on in the second request. The literal is split to
  // end the hex escape before c1.
  EXPECT_EQ(calls[1].requests.at(0), "\x0a\x02id\x12\x02" "c1");
  EXPECT_EQ(calls[2].requests.at(0), "\x0a\x02id");  // the empty cursor of the last answer
  // Waits after the two empty pending answers: counts 0 and 1 (20 ms, 40 ms).
  EXPECT_GE(calls[2].time - calls[1].time, 0.018);
  EXPECT_GE(calls[3].time - calls[2].time, 0.038);
}

// Each run first receives the chunk "early" and then ends badly. The result is the error alone;
// chunks gathered so far are not returned.
TEST(CollectTest, FailureTexts) {
  struct Case {
    std::string answer;
    std::string text;
  };
  // The service's first text is used when there is one, even if it is empty. Without any, a fixed
  // text stands in, and an expired call gets a fixed text whatever the service sent.
  const Case cases[] = {
      {poll_answer(4, {}, "", {"boom", "other"}), "remote call failed: boom"},
      {poll_answer(4), "remote call failed: Remote call failed"},
      {poll_answer(4, {}, "", {""}), "remote call failed: "},
      {poll_answer(5, {}, "", {"ignored"}), "remote call failed: Remote call results have expired"},
  };
  for (const auto& c : cases) {
    FakeScript script;
    script.add(kPoll, one(poll_answer(2, {"early"}))).add(kPoll, one(c.answer));
    FakeServer server(script);
    auto client = connect(config_for(server));
    auto result = client.get_result_chunks("id");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::kRemoteCallFailed);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
}

// Unspecified and unknown statuses neither finish a run nor count as progress. poll_next() returns
// count 0 for them, so the growing waits checked below come from the collecting loop, which has to
// keep its own count.
TEST(CollectTest, PollErrorEndsTheRunAndUnclearStatusesAreNotPolledBackToBack) {
  FakeScript script;
  script.add(kPoll, one(poll_answer(0)))
      .add(kPoll, one(poll_answer(9)))
      .add(kPoll, one(poll_answer(0)))
      .add(kPoll, FakeAnswer::status(13, "broken"));
  FakeServer server(script);
  auto client = connect(config_for(server));
  auto result = client.get_result_chunks("id");
  // The failed exchange ends the run with the original status, not with the text of a failed poll
  // result.
  EXPECT_EQ(result.error().status()->code, platform::StatusCode::kInternal);
  auto calls = server.calls(kPoll);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_GE(calls[1].time - calls[0].time, 0.018);  // 20 ms
  EXPECT_GE(calls[2].time - calls[1].time, 0.038);  // 40 ms
  EXPECT_GE(calls[3].time - calls[2].time, 0.078);  // 80 ms
}

TEST(EnqueueTest, ManyThreadsShareOneClient) {
  FakeScript script;
  // One scripted answer per method is enough, since the fake repeats its last one.
  script.add(kEnqueue, one(enqueued("id")));
  script.add(kCall, FakeAnswer::with_messages({chunk("a"), chunk("b")}));
  FakeServer server(script);
  auto client = connect(config_for(server));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        HeaderList pairs = {{"x-thread", std::to_string(t)}};
        // A failed call yields the fallback value, so it shows up as a missing count instead of an
        // exception inside a thread, which would end the process.
        if (client.enqueue("f", "in", pairs).value_or("") == "id") ++ok;
        if (client.call_ipc("f", "in", std::nullopt).value_or(Chunks{}).size() == 2) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 10 rounds times 2 calls.
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(server.calls(kEnqueue).size(), 80u);
}

TEST(CollectTest, TwoThreadsCollectAtOnce) {
  FakeScript script;
  // The two threads share this script: whichever polls first gets the pending answer, and later
  // polls get the completed one with its chunk. Either way each thread must end with exactly one
  // chunk.
  script.add(kPoll, one(poll_answer(1))).add(kPoll, one(poll_answer(3, {"x"})));
  FakeServer server(script);
  auto client = connect(config_for(server));
  std::atomic<int> done{0};
  auto worker = [&] {
    auto r = client.get_result_chunks("id");
    // Runs on a worker thread, so it counts successes and leaves the check to the main thread
    // after both joins.
    if (r && r->size() == 1) ++done;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
}

// ---------------------------------------------------------------- streaming

TEST(StreamTest, RequestsAndAnswersInOrder) {
  FakeScript script;
  script.add(kCall, FakeAnswer::with_messages({chunk("r1"), chunk(""), chunk("r3")}))
      .add(kCall, FakeAnswer::with_messages({}))
      .add(kCall, FakeAnswer::with_messages({chunk("a"), chunk("b"), chunk("c")}));
  // The third answer delivers its chunks and then ends with status 10, aborted.
  script.methods[kCall].back().code = 10;
  script.methods[kCall].back().message = "aborted late";
  FakeServer server(script);
  auto client = connect(config_for(server));

  auto chunks = client.call_ipc("fn", "input", std::nullopt);
  EXPECT_EQ(chunks.value(), (std::vector<std::string>{"r1", "", "r3"}));
  EXPECT_TRUE(client.call_ipc("fn", "", HeaderList{}).value().empty());
  // The three chunks arrived intact but are dropped, because a stream counts only if its final
  // status is OK.
  auto failed = client.call_ipc("fn", "x", std::nullopt);
  EXPECT_EQ(failed.error().status()->code, platform::StatusCode::kAborted);

  auto calls = server.calls(kCall);
  ASSERT_EQ(calls.size(), 3u);
  rpc::CallFunctionRequest expected;
  expected.set_function_name("fn");
  expected.set_input_ipc("input");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{std::string(platform::as_text(protos::encode(expected)))});
  // Empty input still sends one request, so the service learns the function name; the empty input
  // field itself is not written. The literal is split because f is a hex digit.
  EXPECT_EQ(calls[1].requests, std::vector<std::string>{"\x0a\x02" "fn"});  // empty chunk
}

// Servers write a response as its one field, and the client copies such a
// payload straight out of the transport's buffers; every other encoding goes
// through the decoder. Either way a chunk must read as the decoder reads the
// whole message, and an undecodable message must fail with its text.
TEST(StreamTest, EveryEncodingOfAChunkReadsAsTheDecoderReadsIt) {
  // Large payloads arrive in many transport buffers; a byte pattern that does
  // not repeat within a buffer shows a copy from a wrong offset.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The second term shifts the pattern: byte 0 is 0 and byte 256 is 1, where i * 7 alone would
  // repeat after 256 bytes.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 251) % 256);
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> chunk;  // nothing: the call fails
  };
  const Case cases[] = {
      {"one field", std::string("\x0a\x03" "abc", 5), "abc"},
      {"one empty field", std::string("\x0a\x00", 2), ""},
      {"no field", "", ""},
      {"length in two bytes, one of them needless", std::string("\x0a\x83\x00" "abc", 6), "abc"},
      {"field twice: the last wins", std::string("\x0a\x01x\x0a\x01y", 6), "y"},
      {"unknown field first", std::string("\x12\x01z\x0a\x01y", 6), "y"},
      {"unknown field after", std::string("\x0a\x01y\x18\x05", 5), "y"},
      {"length past the end", std::string("\x0a\x05" "abc", 5), std::nullopt},
      {"length short of the end", std::string("\x0a\x02" "abc", 5), std::nullopt},
      {"field as a varint", std::string("\x08\x01", 2), std::nullopt},
      {"unfinished length", std::string("\x0a\x80", 2), std::nullopt},
      {"large, one field", chunk(large), large},
      {"large, unknown field first", std::string("\x12\x01z", 3) + chunk(large), large},
  };
  FakeScript script;
  // One answer per case in table order, which the loop below consumes with one call per case.
  for (const auto& c : cases) script.add(kCall, FakeAnswer::with_messages({c.message}));
  FakeServer server(script);
  auto client = connect(config_for(server));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is checked against the real decoder first, so a wrong expectation is noticed here
    // and not blamed on the client.
    auto decoded = protos::decode<rpc::CallFunctionResponse>(c.message);
    ASSERT_EQ(decoded.has_value(), c.chunk.has_value());
    auto result = client.call_ipc("f", "", std::nullopt);
    if (c.chunk) {
      ASSERT_TRUE(result) << result.error().to_string();
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ(result->at(0).size(), c.chunk->size());
      // Compared inside EXPECT_TRUE so that a mismatch in a payload of about 3 MB does not print
      // both strings.
      EXPECT_TRUE(result->at(0) == *c.chunk);
      EXPECT_TRUE(result->at(0) == decoded->feather_stream());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status()->code, platform::StatusCode::kInternal);
      // Whichever path noticed the problem, the text has to be the decoder's own.
      EXPECT_EQ(result.error().status()->message, decoded.error().to_string());
    }
  }
}

// Large payloads are copied into their chunks on other threads, a few at a
// time, while the call reads on; the rest inline. Whatever order the copies
// end in, and however the call ends, the result is every chunk in arrival
// order or the error alone.
TEST(StreamTest, LargePayloadsKeepTheirPlaceHoweverTheCallEnds) {
  // More large payloads than copies run at once, each with its own bytes,
  // between small and empty ones.
  std::vector<std::string> payloads;
  // Twelve rounds add one large and one short payload each, 24 in total. The large ones grow by
  // 1000 bytes per round, from 262145 bytes, so a swapped pair differs in length as well.
  for (size_t i = 0; i < 12; ++i) {
    std::string large(256 * 1024 + 1000 * i + 1, '\0');
    // The i * 101 term gives neighbouring payloads different contents: byte 0 is 0 in the first,
    // 101 in the second and 202 in the third.
    for (size_t j = 0; j < large.size(); ++j) large[j] = static_cast<char>((j * 13 + i * 101 + j / 509) % 256);
    payloads.push_back(std::move(large));
    payloads.push_back(i % 2 == 0 ? "small " + std::to_string(i) : "");
  }
  std::vector<std::string> messages;
  for (const auto& payload : payloads) messages.push_back(chunk(payload));

  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<Duration> timeout;
    std::optional<Kind> error;  // nothing: every payload comes back
  };
  FakeAnswer failing = FakeAnswer::with_messages(messages);
  failing.code = 10;
  failing.message = "aborted after the payloads";
  FakeAnswer slow = FakeAnswer::with_messages(messages);
  // 24 messages at 40 ms each need nearly a second, so the 300 ms timeout falls while payloads are
  // still arriving.
  slow.message_delay_ms = 40;
  const Case cases[] = {
      {"every payload", FakeAnswer::with_messages(messages), std::nullopt, std::nullopt},
      {"a failure after them", failing, std::nullopt, Kind::kStatus},
      {"the timeout while they arrive", slow, Duration::from_millis(300), Kind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script;
    // The second answer serves the call made after the first one has ended, in whatever way it
    // ended.
    script.add(kCall, c.answer).add(kCall, FakeAnswer::with_messages({chunk("after")}));
    FakeServer server(script);
    auto config = config_for(server);
    config.timeout = c.timeout;
    auto client = connect(config);
    auto result = client.call_ipc("f", "", std::nullopt);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      ASSERT_EQ(result->size(), payloads.size());
      // The position is compared too: a copy that finished early must not move its chunk forward.
      for (size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(result->at(i) == payloads[i]) << "chunk " << i;
    }
    // The client goes on working after a call that ended with copies running.
    EXPECT_EQ(client.call_ipc("f", "", std::nullopt).value(), std::vector<std::string>{"after"});
  }
}

TEST(StreamTest, SeveralInputChunksOnTheAsyncClient) {
  FakeScript script;
  script.add(kCall, FakeAnswer::with_messages({chunk("ok")}));
  FakeServer server(script);
  auto runtime = platform::Runtime::create();
  ASSERT_TRUE(runtime);
  auto config = config_for(server);
  // The configuration is passed as a parameter because parameters are kept in the coroutine's
  // frame, whereas captures live only as long as the lambda object.
  auto outcome = (*runtime)->block_on([](RemoteCallClientConfig config) -> asio::awaitable<Result<Chunks>> {
    auto client = co_await RemoteCallClient::connect(std::move(config));
    if (!client) co_return std::unexpected(client.error());
    auto result = co_await client->call_ipc_chunks_with_metadata("fn", {"1", "2", "3"}, {{"k", "v"}});
    // Called while still on the runtime, before block_on() returns and the runtime can go away.
    client->shutdown();
    co_return result;
  }(config));
  ZORBE_ASSERT_VALUE(Chunks chunks, std::move(outcome));
  EXPECT_EQ(chunks, std::vector<std::string>{"ok"});
  auto call = server.calls(kCall).at(0);
  // Three input chunks make three requests on one call, and each repeats the function name.
  ASSERT_EQ(call.requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto request = protos::decode<rpc::CallFunctionRequest>(call.requests[i]);
    EXPECT_EQ(request->function_name(), "fn");
    EXPECT_EQ(request->input_ipc(), std::to_string(i + 1));
  }
  EXPECT_EQ(call.values("k"), std::vector<std::string>{"v"});
}

// ---------------------------------------------------------------- purge

TEST(PurgeTest, CountsAndRequests) {
  rpc::PurgeQueueResponse answer;
  (*answer.mutable_items_removed_by_function())["f"] = 3;
  (*answer.mutable_items_removed_by_function())["F"] = 4;
  (*answer.mutable_items_removed_by_function())["g"] = UINT64_MAX;
  FakeScript script;
  // This single answer serves the four purges below; what differs is how the client reads it.
  script.add(kPurge, one(std::string(platform::as_text(protos::encode(answer)))));
  FakeServer server(script);
  auto config = config_for(server);
  config.metadata = {{"x-default", "d"}};
  auto client = connect(config);

  // Names are matched exactly: f does not pick up the count of F, and a name missing from the
  // answer, such as one with a leading space, counts as 0.
  EXPECT_EQ(client.purge_function("f").value(), 3u);
  EXPECT_EQ(client.purge_function(" f").value(), 0u);
  EXPECT_EQ(client.purge_function("").value(), 0u);
  auto all = client.purge_all().value();
  EXPECT_EQ(all.size(), 3u);
  // The largest 64-bit value must come through without being cut or turned negative.
  EXPECT_EQ(all["g"], UINT64_MAX);

  auto calls = server.calls(kPurge);
  ASSERT_EQ(calls.size(), 4u);
  // An empty function name is still written, as field 1 with length 0, so it stays distinct from a
  // request to purge everything.
  EXPECT_EQ(calls[2].requests.at(0), std::string("\x0a\x00", 2));
  // Field 2 set to true asks for all queues.
  EXPECT_EQ(calls[3].requests.at(0), std::string("\x10\x01", 2));
  EXPECT_EQ(calls[3].values("x-default"), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace zorbe::remote_call
