/*
 * Tests the settings helpers with tables of inputs and expected results. Each loop runs one helper
 * per row and compares the outcome, so a new case is a new row.
 */
#include "zorbe/service_auth/settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorbe::service_auth {
namespace {

TEST(SettingsTest, EngineUrlTargets) {
  struct Case {
    const char* url;
    const char* target;
    bool use_tls;
  };
  const Case cases[] = {
      {"localhost:50051/path", "localhost:50051", false},
      {"localhostname:1", "localhostname:1", false},  // the prefix alone decides
      {"127.0.0.1:9/", "127.0.0.1:9", false},
      {"10.1.2.3:443", "10.1.2.3:443", false},
      {"100.1.2.3:443", "100.1.2.3:443", true},
      {"http://engine.example:80/v1", "engine.example:80", false},
      {"https://localhost:443", "localhost:443", true},  // no prefix match after a scheme
      {"HTTP://engine.example:80", "engine.example:80", true},  // only "http" exactly
      {"grpc://engine.example:1", "engine.example:1", true},
      {"engine.example:443//", "engine.example:443", true},
      {"http://u@h:1?q#f", "u@h:1?q#f", false},
      {"///", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    GrpcEngineTarget target = grpc_engine_target_from_url(c.url);
    EXPECT_EQ(target.target, c.target) << c.url;
    EXPECT_EQ(target.use_tls, c.use_tls) << c.url;
  }
}

TEST(SettingsTest, PermissionBounds) {
  struct Case {
    std::vector<int32_t> permissions;
    const char* error;  // null: accepted
  };
  // 40 is accepted and 41 refused, which pins the upper limit; INT32_MIN shows that the message
  // prints the full negative number.
  const Case cases[] = {
      {{}, nullptr},
      {{0, 40, 2}, nullptr},
      {{2, 41}, "unknown permission value: 41"},
      {{-1, 99}, "unknown permission value: -1"},  // the first one found
      {{INT32_MIN}, "unknown permission value: -2147483648"},
  };
  for (const auto& c : cases) {
    auto checked = check_requested_permissions(c.permissions);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      // Fatal, because error() may not be read when a value is present.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), ServiceAuthError::Kind::kUnknownPermission);
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
  // Each built-in permission is passed as a one-element span, so raising one above the limit fails
  // here.
  for (int32_t permission : kRequestedPermissions) EXPECT_TRUE(check_requested_permissions({&permission, 1}));
}

}  // namespace
}  // namespace zorbe::service_auth
