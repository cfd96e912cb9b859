/*
 * Checks the permission numbers to request and splits an engine URL into a gRPC target and a TLS
 * choice.
 */
#include "zorbe/service_auth/settings.h"

namespace zorbe::service_auth {
namespace {

std::string_view up_to_first_slash(std::string_view text) { return text.substr(0, text.find('/')); }

}  // namespace

// Stops at the first value out of range, so a later one goes unreported; an empty list passes.
std::expected<void, ServiceAuthError> check_requested_permissions(std::span<const int32_t> permissions) {
  for (int32_t permission : permissions) {
    if (permission < 0 || permission > kMaxPermission) {
      return std::unexpected(ServiceAuthError::unknown_permission(permission));
    }
  }
  return {};
}

GrpcEngineTarget grpc_engine_target_from_url(std::string_view url) {
  std::string_view trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.starts_with("localhost") || trimmed.starts_with("127.0.0.1") || trimmed.starts_with("10.")) {
    return {up_to_first_slash(trimmed), false};
  }
  std::size_t separator = trimmed.find("://");
  if (separator != std::string_view::npos) {
    std::string_view scheme = trimmed.substr(0, separator);
    return {up_to_first_slash(trimmed.substr(separator + 3)), scheme != "http"};
  }
  return {up_to_first_slash(trimmed), true};
}

}  // namespace zorbe::service_auth
