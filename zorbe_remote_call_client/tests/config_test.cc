/*
 * Pins down how an endpoint string and the `use_tls` flag together decide the URL scheme and the
 * use of TLS. Tests loop over tables of literal cases and print the endpoint on a mismatch, so a
 * new rule usually needs just a new row.
 */
#include "zorbe/remote_call/config.h"

#include <gtest/gtest.h>

namespace zorbe::remote_call {
namespace {

TEST(ConfigTest, NormalizedEndpoint) {
  struct Case {
    const char* endpoint;
    bool use_tls;
    const char* normalized;
  };
  const Case cases[] = {
      {"localhost:50051", false, "http://localhost:50051"},
      {"localhost:50051", true, "https://localhost:50051"},
      {"http://h:1", true, "http://h:1"},
      {"HTTPS://h:1", false, "HTTPS://h:1"},
      {"host/path?x=://y", true, "host/path?x=://y"},
      {"", true, "https://"},
      {"", false, "http://"},
  };
  for (const auto& c : cases) {
    RemoteCallClientConfig config;
    config.endpoint = c.endpoint;
    config.use_tls = c.use_tls;
    EXPECT_EQ(config.normalized_endpoint(), c.normalized) << c.endpoint;
  }
}

TEST(ConfigTest, TlsSchemeTable) {
  struct Case {
    const char* endpoint;  // normalized
    bool use_tls;
    bool prepare;
    bool connect_tls;
  };
  const Case cases[] = {
      {"https://h:1", false, true, true},
      {"https://h:1", true, true, true},
      {"http://h:1", true, false, false},
      {"http://h:1", false, false, false},
      {"HTTPS://h:1", false, false, true},  // settings built when connecting
      {"HTTPS://h:1", true, true, true},
      {"HTTP://h:1", true, true, false},
      {"HTTP://h:1", false, false, false},
      // Another scheme: settings prepared when asked for, connected in plaintext.
      {"grpc://h:1", true, true, false},
      {"grpc://h:1", false, false, false},
  };
  for (const auto& c : cases) {
    auto choice = choose_tls(c.endpoint, c.use_tls);
    EXPECT_EQ(choice.prepare_tls, c.prepare) << c.endpoint << " " << c.use_tls;
    EXPECT_EQ(choice.connect_with_tls, c.connect_tls) << c.endpoint << " " << c.use_tls;
  }
}

TEST(ConfigTest, DefaultUseTls) {
  struct Case {
    const char* endpoint;
    bool use_tls;
  };
  const Case cases[] = {
      {"http://h:1", false},
      {"localhost:50051", true},
      {"https://h:1", true},
      {"HTTP://h:1", true},  // exact bytes only
      {"grpc://h:1", true},
      {"http:/h:1", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(default_use_tls(c.endpoint), c.use_tls) << c.endpoint;
}

}  // namespace
}  // namespace zorbe::remote_call
