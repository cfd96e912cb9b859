// The fixed settings of service authentication: the defaults of the auth
// call timeout and retry interval, the permission numbers the auth service
// knows, the permissions every working token of the package asks for, and
// how an engine URL from the environment becomes a gRPC target.
//
// Constants and pure functions; safe from any thread.
#ifndef ZORBE_SERVICE_AUTH_SETTINGS_H_
#define ZORBE_SERVICE_AUTH_SETTINGS_H_

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zorbe/platform/duration.h"
#include "zorbe/service_auth/error.h"

namespace zorbe::service_auth {

// Used when the caller leaves the auth call timeout or retry interval unset.
inline constexpr platform::Duration kDefaultAuthRpcTimeout = platform::Duration::from_secs(10);
inline constexpr platform::Duration kDefaultAuthRetryInterval = platform::Duration::from_secs(30);

// Permission numbers the auth service knows: 0 to kMaxPermission.
inline constexpr int32_t kMaxPermission = 40;

// Nothing, or kUnknownPermission for the first number outside the known
// range.
std::expected<void, ServiceAuthError> check_requested_permissions(std::span<const int32_t> permissions);

// The permissions every working token of the package asks for, in order.
inline constexpr std::array<int32_t, 8> kRequestedPermissions = {2, 3, 4, 36, 11, 12, 14, 6};

// The gRPC target and TLS choice of an engine URL. `target` is a slice of
// the text given to grpc_engine_target_from_url.
struct GrpcEngineTarget {
  std::string_view target;
  bool use_tls = true;
};

// Trailing "/" removed; a text starting with "localhost", "127.0.0.1" or
// "10." is a plaintext target up to its first "/" (local and private-network
// engines); otherwise the part after "://" up to its first "/", plaintext
// only for the scheme "http" exactly; without "://" the text up to its first
// "/" with TLS. Never fails.
GrpcEngineTarget grpc_engine_target_from_url(std::string_view url);

}  // namespace zorbe::service_auth

#endif  // ZORBE_SERVICE_AUTH_SETTINGS_H_
