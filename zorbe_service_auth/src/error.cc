/*
 * Builds service-authentication errors and turns them into text. The static factories store a kind
 * plus one string, or for a failed call the whole gRPC status, and to_string() picks the wording
 * from the kind. The fixed wording lives there, so callers pass in just the variable part.
 */
#include "zorbe/service_auth/error.h"

#include <utility>

namespace zorbe::service_auth {

ServiceAuthError ServiceAuthError::invalid_endpoint(std::string detail) {
  return ServiceAuthError(Kind::kInvalidEndpoint, std::move(detail));
}

ServiceAuthError ServiceAuthError::invalid_user_agent(std::string detail) {
  return ServiceAuthError(Kind::kInvalidUserAgent, std::move(detail));
}

ServiceAuthError ServiceAuthError::tls_config(std::string detail) {
  return ServiceAuthError(Kind::kTlsConfig, std::move(detail));
}

// The argument names the token in the message: "exchange" gives "exchange token contains invalid
// header characters".
ServiceAuthError ServiceAuthError::invalid_token(std::string_view which) {
  return ServiceAuthError(Kind::kInvalidToken, std::string(which));
}

// The text stays empty, since to_string() reads status_ for this kind.
ServiceAuthError ServiceAuthError::from(platform::GrpcStatus status) {
  ServiceAuthError e(Kind::kStatus, {});
  e.status_ = std::move(status);
  return e;
}

ServiceAuthError ServiceAuthError::invalid_response(std::string reason) {
  return ServiceAuthError(Kind::kInvalidResponse, std::move(reason));
}

ServiceAuthError ServiceAuthError::unknown_permission(int32_t permission) {
  return ServiceAuthError(Kind::kUnknownPermission, std::to_string(permission));
}

std::string ServiceAuthError::to_string() const {
  switch (kind_) {
    case Kind::kInvalidEndpoint:
      return "invalid endpoint URI: " + text_;
    case Kind::kInvalidUserAgent:
      return "invalid user agent: " + text_;
    case Kind::kTlsConfig:
      return "TLS config error: " + text_;
    case Kind::kInvalidToken:
      return text_ + " token contains invalid header characters";
    case Kind::kStatus:
      return status_->to_string();
    case Kind::kInvalidResponse:
      // Printed bare, because the reason already carries its own context, such as
      // "GetInternalWorkingToken: missing expires_at".
      return text_;
    case Kind::kUnknownPermission:
      return "unknown permission value: " + text_;
  }
  return text_;
}

}  // namespace zorbe::service_auth
