/*
 * Checks how endpoint text is parsed into scheme and target, which texts are refused, and when an
 * endpoint means TLS. Each test walks a table and prints the failing entry's text.
 */
#include "zorbe/platform/grpc/channel.h"

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

TEST(EndpointUriTest, AcceptsUsableEndpoints) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* target;  // with default port 80
  };
  const Case cases[] = {
      {"http://localhost:50051", "http", "localhost:50051"},
      {"https://api.example.com", "https", "api.example.com:80"},
      {"HTTPS://Host:1/path?q=1#f", "HTTPS", "Host:1"},
      {"grpc://10.0.0.1:9", "grpc", "10.0.0.1:9"},
      {"http://[::1]:8080", "http", "[::1]:8080"},
      {"http://user:pw@host:1", "http", "host:1"},
      {"http://host/a/x?y=://z", "http", "host:80"},
  };
  for (const auto& c : cases) {
    auto uri = parse_endpoint_uri(c.text);
    // Stops the test here on a refusal, since the result is dereferenced next.
    ASSERT_TRUE(uri) << c.text;
    EXPECT_EQ(uri->scheme, c.scheme) << c.text;
    EXPECT_EQ(uri->target(80), c.target) << c.text;
  }
  // The scheme keeps its spelling, so comparing it must ignore case.
  EXPECT_TRUE(parse_endpoint_uri("HTTPS://h")->scheme_is("https"));
}

TEST(EndpointUriTest, RefusesUnusableEndpoints) {
  // Port 65536 is one past the largest a port can be.
  for (const char* text : {"", "https://", "http://", "http://a b:1", "localhost:50051",
                           "http://host:", "http://host:65536", "http://host:12a", "1http://h",
                           "http://[::1", "http://[]:1", "http://host/%zz", "://host"}) {
    EXPECT_FALSE(parse_endpoint_uri(text)) << text;
  }
}

TEST(EndpointUriTest, SchemeDecidesTls) {
  struct Case {
    const char* endpoint;
    bool without_scheme;
    bool tls;
  };
  const Case cases[] = {
      {"https://h:1", false, true},
      {"HTTPS://h:1", false, true},
      {"Https://h:1", false, true},
      {"http://h:1", true, false},
      // Any other scheme is plaintext, whatever was asked for.
      {"grpc://h:1", true, false},
      {"httpss://h:1", true, false},
      {"h:1", true, true},
      {"h:1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_uses_tls(c.endpoint, c.without_scheme), c.tls)
        << c.endpoint << " " << c.without_scheme;
  }
}

}  // namespace
}  // namespace zorbe::platform
