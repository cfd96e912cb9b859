// ServiceAuthError: the one error type of service authentication. Building a
// provider, exchanging a token and checking the requested permissions return
// std::expected<T, ServiceAuthError>.
//
// Seven kinds, each with its display text:
//   kInvalidEndpoint     "invalid endpoint URI: {detail}"
//   kInvalidUserAgent    "invalid user agent: {detail}"
//   kTlsConfig           "TLS config error: {detail}"
//   kInvalidToken        "{which} token contains invalid header characters"
//                        (which: "exchange" or "working")
//   kStatus              the auth call's GrpcStatus::to_string()
//   kInvalidResponse     the reason the answer was refused, as given
//   kUnknownPermission   "unknown permission value: {number}"
// No kind carries a token: a token is refused by naming which one it was.
//
// A ServiceAuthError is a plain value, safe to move between threads.
#ifndef ZORBE_SERVICE_AUTH_ERROR_H_
#define ZORBE_SERVICE_AUTH_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/platform/grpc/status.h"

namespace zorbe::service_auth {

class ServiceAuthError {
 public:
  enum class Kind {
    kInvalidEndpoint,
    kInvalidUserAgent,
    kTlsConfig,
    kInvalidToken,
    kStatus,
    kInvalidResponse,
    kUnknownPermission,
  };

  static ServiceAuthError invalid_endpoint(std::string detail);
  static ServiceAuthError invalid_user_agent(std::string detail);
  static ServiceAuthError tls_config(std::string detail);
  static ServiceAuthError invalid_token(std::string_view which);
  static ServiceAuthError from(platform::GrpcStatus status);
  static ServiceAuthError invalid_response(std::string reason);
  static ServiceAuthError unknown_permission(int32_t permission);

  Kind kind() const { return kind_; }
  // The status of a kStatus error; nullptr for every other kind.
  const platform::GrpcStatus* status() const { return status_ ? &*status_ : nullptr; }
  // The kind's own part of the text: detail, token name, reason or number.
  const std::string& text() const { return text_; }

  // The display text of the kind.
  std::string to_string() const;

 private:
  ServiceAuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<platform::GrpcStatus> status_;
};

}  // namespace zorbe::service_auth

#endif  // ZORBE_SERVICE_AUTH_ERROR_H_
