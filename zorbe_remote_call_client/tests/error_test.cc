/*
 * Fixes the text and the accessors of the call error type, plus the duration formatting that its
 * timeout message relies on. Errors are built through the static factories, then read back through
 * `kind()`, `to_string()` and `status()`. The strings are compared whole, so a change in wording
 * or punctuation fails here.
 */
#include "zorbe/remote_call/error.h"

#include <gtest/gtest.h>

namespace zorbe::remote_call {
namespace {

TEST(RemoteCallErrorTest, DisplayTemplates) {
  using platform::StatusCode;
  struct Case {
    RemoteCallError error;
    RemoteCallError::Kind kind;
    std::string text;
  };
  // The transport row passes two strings but expects just the first after the prefix; `connection
  // refused` must not show up in the text. The runtime row takes its wording from
  // `std::system_category()`, because the message for code 11 differs between platforms.
  const Case cases[] = {
      {RemoteCallError::timeout(platform::Duration::from_secs(30)), RemoteCallError::Kind::kTimeout, "call timed out after 30s"},
      {RemoteCallError::invalid_endpoint("http://a b", "invalid URI"),
       RemoteCallError::Kind::kInvalidEndpoint, "invalid endpoint URI `http://a b`: invalid URI"},
      {RemoteCallError::invalid_metadata_key("Bad Key", "invalid gRPC metadata key name"),
       RemoteCallError::Kind::kInvalidMetadataKey,
       "invalid metadata key `Bad Key`: invalid gRPC metadata key name"},
      {RemoteCallError::invalid_metadata_value("X-Key", "failed to parse metadata value"),
       RemoteCallError::Kind::kInvalidMetadataValue,
       "invalid metadata value for `X-Key`: failed to parse metadata value"},
      {RemoteCallError::transport("transport error", "connection refused"),
       RemoteCallError::Kind::kTransport, "transport error: transport error"},
      {RemoteCallError::from({StatusCode::kUnauthenticated, "working token not yet available", {}, {}}),
       RemoteCallError::Kind::kStatus,
       "gRPC status: status: Unauthenticated, message: \"working token not yet available\", "
       "details: [], metadata: MetadataMap { headers: {} }"},
      {RemoteCallError::service_auth("working token is empty or expired"),
       RemoteCallError::Kind::kServiceAuth, "service auth error: working token is empty or expired"},
      {RemoteCallError::remote_call_failed(""), RemoteCallError::Kind::kRemoteCallFailed,
       "remote call failed: "},
      {RemoteCallError::runtime(std::error_code(11, std::system_category())),
       RemoteCallError::Kind::kRuntime,
       "runtime error: " + std::system_category().message(11) + " (os error 11)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // A copy must render the same text as its source, so copying may not lose the data behind the
    // message.
    RemoteCallError copy = c.error;
    EXPECT_EQ(copy.to_string(), c.text);
  }
}

TEST(RemoteCallErrorTest, StatusKeepsCodeAndMessage) {
  auto error = RemoteCallError::from({platform::StatusCode::kNotFound, "no such call", "\x01", {{"k", "v"}}});
  // The assertion ends the test on null, before the lines below dereference the pointer. Errors of
  // another kind, such as the service auth one at the end, return null, so callers must check
  // first.
  ASSERT_NE(error.status(), nullptr);
  EXPECT_EQ(error.status()->code, platform::StatusCode::kNotFound);
  EXPECT_EQ(error.status()->message, "no such call");
  EXPECT_EQ(error.status()->details, "\x01");
  EXPECT_EQ(RemoteCallError::service_auth("x").status(), nullptr);
}

TEST(RemoteCallErrorTest, DurationNotation) {
  struct Case {
    uint64_t seconds;
    uint32_t nanos;
    const char* text;
  };
  // The largest unit with a non-zero whole part is chosen, and the rest becomes a fraction without
  // trailing zeros: 1'500'000 ns is 1 ms plus 500'000 ns, hence `1.5ms`. Leading zeros stay, so 2
  // s and 5 ns give `2.000000005s`. Zero falls through to `0ns`.
  const Case cases[] = {
      {30, 0, "30s"},          {1, 500'000'000, "1.5s"},     {0, 250'000'000, "250ms"},
      {0, 1'500'000, "1.5ms"}, {2, 5, "2.000000005s"},      {0, 0, "0ns"},
      {0, 999, "999ns"},       {0, 1'500, "1.5\u00b5s"},      {0, 1'000, "1\u00b5s"},
      {0, 123'456'789, "123.456789ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Duration(c.seconds, c.nanos).to_string(), c.text);
}

}  // namespace
}  // namespace zorbe::remote_call
