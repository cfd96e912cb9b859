/*
 * Pins down the parsing and header rules of the transport layer by feeding literal inputs to its
 * free functions and comparing the results. Most tests loop over a local table of cases, so new
 * behaviour is usually covered by adding a row. The JSON and Retry-After tables use nullopt for
 * input that must be rejected, which keeps it distinct from an empty string or a zero delay. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/exchange.h"
#include "transport/wire.h"

namespace zorbe::volume {
namespace {

using std::nullopt;
using std::optional;
using std::string;

TEST(JsonStringFieldTest, Table) {
  struct Case {
    string body;
    string key;
    optional<string> expected;
  };
  const Case cases[] = {
      {R"({"code":"unavailable","message":"try later"})", "code", "unavailable"},
      {R"({"code":"unavailable","message":"try later"})", "message", "try later"},
      {"{\"code\" \t\n:  \"x\"}", "code", "x"},
      // Unicode white space (U+00A0, U+2003) counts too.
      {"{\"code\"\xc2\xa0:\xe2\x80\x83\"x\"}", "code", "x"},
      {R"({"code": 5})", "code", nullopt},
      {R"({"code": {"a": "b"}})", "code", nullopt},
      {R"({"code": null})", "code", nullopt},
      {R"({"details": {"code": "inner"}, "code": "outer"})", "code", "inner"},
      {R"({"a": "code", "code": "later"})", "code", nullopt},
      {R"({"m": "\u0041\u00e9"})", "m", "A\xc3\xa9"},
      {R"({"m": "\ud83d\ude00"})", "m", nullopt},
      {R"({"m": "\udfff"})", "m", nullopt},
      {R"({"m": "a\qb"})", "m", nullopt},
      {R"({"m": "\u12"})", "m", nullopt},
      {R"({"m": "\u12g4"})", "m", nullopt},
      {R"({"m": "unterminated)", "m", nullopt},
      {R"({"m": ")", "m", nullopt},
      {R"({"m": "")", "m", ""},
      {R"({"m": ""})", "m", ""},
      {R"({"m": "q\"q\\q\/q\b\f\n\r\t"})", "m", "q\"q\\q/q\b\f\n\r\t"},
      {"{\"m\": \"raw\x01\xc3\xa9\"}", "m", "raw\x01\xc3\xa9"},
      {R"({"m" "x"})", "m", nullopt},
      {R"({"other": "x"})", "m", nullopt},
      {"{\"m\": \"x\"}\xff", "m", nullopt},
      {"{\"code\": \"x\", \"m\": \"\xc3\"}", "code", nullopt},
      {"", "m", nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string_field(c.body, c.key), c.expected) << c.body;
  }
}

TEST(RetryAfterTest, Table) {
  struct Case {
    string value;
    optional<std::uint64_t> expected;
  };
  // Only plain digits with optional surrounding blanks count; signs, fractions and HTTP dates give
  // nullopt. The limit comes from converting seconds to 64-bit milliseconds: 18446744073709551 *
  // 1000 still fits below 2^64, while 18446744073709552 * 1000 does not and is rejected rather
  // than wrapped.
  const Case cases[] = {
      {"120", 120000},
      {" 5 ", 5000},
      {"\t5\t", 5000},
      {"0", 0},
      {"007", 7000},
      {"+7", nullopt},
      {"-1", nullopt},
      {"1.5", nullopt},
      {"", nullopt},
      {"   ", nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", nullopt},
      {"5 5", nullopt},
      {"5\x01", nullopt},
      {"5\xc3\xa9", nullopt},
      {"18446744073709551", 18446744073709551000ull},
      {"18446744073709552", nullopt},
      {"18446744073709551615", nullopt},
      {"99999999999999999999999", nullopt},
  };
  for (const auto& c : cases) {
    // transform converts a parsed duration to milliseconds and passes nullopt through, so
    // rejection and value are checked in one comparison.
    EXPECT_EQ(parse_retry_after(c.value).transform(&platform::Duration::as_millis), c.expected) << c.value;
  }
}

TEST(RetryAfterTest, OnlyTheFirstHeaderCounts) {
  EXPECT_EQ(retry_after({{"x", "1"}, {"Retry-After", "2"}, {"retry-after", "3"}}), platform::Duration::from_millis(2000));
  // An unparsable first header ends the search; the valid 3 after it is not a fallback.
  EXPECT_EQ(retry_after({{"retry-after", "soon"}, {"retry-after", "3"}}), nullopt);
  EXPECT_EQ(retry_after({}), nullopt);
}

TEST(ParseConnectErrorTest, Table) {
  struct Case {
    std::uint16_t status;
    string body;
    StatusCode code;
    string message;
  };
  // The code in the body wins over the HTTP status, even for 200. The status decides only when no
  // code is found, so 404 without one becomes kUnimplemented. A code that is present but not
  // recognised, such as the upper-case one, gives kUnknown instead of falling back to 503's
  // kUnavailable. Text that is not JSON becomes the message itself, with invalid bytes replaced by
  // U+FFFD.
  const Case cases[] = {
      {503, R"({"code":"unavailable","message":"busy"})", StatusCode::kUnavailable, "busy"},
      {503, "", StatusCode::kUnavailable, ""},
      {500, "not json", StatusCode::kUnknown, "not json"},
      {404, R"({"message":"only message"})", StatusCode::kUnimplemented, "only message"},
      {500, R"({"code":"not_found"})", StatusCode::kNotFound, ""},
      {503, R"({"code":"UNAVAILABLE","message":"m"})", StatusCode::kUnknown, "m"},
      {200, R"({"code":"aborted","message":"m"})", StatusCode::kAborted, "m"},
      {400, "bad \xff body", StatusCode::kInvalidArgument, "bad \xef\xbf\xbd body"},
  };
  for (const auto& c : cases) {
    ConnectError error = parse_connect_error(c.status, Bytes(c.body.begin(), c.body.end()));
    EXPECT_EQ(error.code(), c.code) << c.body;
    EXPECT_EQ(error.message(), c.message) << c.body;
  }
}

TEST(TransportMethodTest, NamesAndFallbackToPost) {
  EXPECT_EQ(method_name(TransportMethod::kGet), "GET");
  EXPECT_EQ(method_name(TransportMethod::kPut), "PUT");
  EXPECT_EQ(method_name(TransportMethod::kPost), "POST");
  // A value outside the named methods must still map to a usable verb.
  EXPECT_EQ(method_name(static_cast<TransportMethod>(7)), "POST");
}

TEST(SignedUploadHeadersTest, AzureBlobRule) {
  struct Case {
    string url;
    bool adds;
  };
  // The header is added only for a lower-case https scheme, port 443 or none, and a host ending in
  // .blob.core.windows.net. Host case and user info don't matter, and the suffix must end the
  // host, so a longer domain that merely contains it fails.
  const Case cases[] = {
      {"https://acct.blob.core.windows.net/c/o?sig=1", true},
      {"https://acct.blob.core.windows.net:443/c/o", true},
      {"https://ACCT.BLOB.CORE.WINDOWS.NET/c", true},
      {"https://user@acct.blob.core.windows.net/c", true},
      {"https://acct.blob.core.windows.net", true},
      {"https://acct.blob.core.windows.net?x", true},
      {"HTTPS://acct.blob.core.windows.net/c", false},
      {"http://acct.blob.core.windows.net/c", false},
      {"https://acct.blob.core.windows.net:8443/c", false},
      {"https://acct.blob.core.windows.net.evil.com/c", false},
      {"https://blob.core.windows.net/c", false},
      {"https://.blob.core.windows.net/c", true},
      {"https:///c", false},
      {"https://:443/c", false},
      {"https://storage.example.com/c", false},
  };
  for (const auto& c : cases) {
    HeaderList in = {{"content-type", "application/octet-stream"}};
    HeaderList out = signed_upload_headers(c.url, in);
    if (c.adds) {
      // ASSERT stops the test here, because out[1] below would be read out of bounds if the header
      // were missing.
      ASSERT_EQ(out.size(), 2u) << c.url;
      EXPECT_EQ(out[0], in[0]);
      EXPECT_EQ(out[1], (std::pair<string, string>("x-ms-blob-type", "BlockBlob")));
    } else {
      EXPECT_EQ(out, in) << c.url;
    }
  }
  // A caller's own blob type is kept, matched without regard to case, and no second header is
  // appended.
  HeaderList own = {{"X-MS-Blob-Type", "AppendBlob"}};
  EXPECT_EQ(signed_upload_headers("https://a.blob.core.windows.net/c", own), own);
}

}  // namespace
}  // namespace zorbe::volume
