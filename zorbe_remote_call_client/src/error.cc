/*
 * Builds, copies and prints the error value that the client's operations return. Each factory
 * fixes the kind and fills the fields that belong to it, and to_string() switches on the kind to
 * read them back. text_ therefore changes meaning with the kind: an endpoint, a metadata key or a
 * plain message. A new kind needs both a factory and a case in to_string().
 */
#include "zorbe/remote_call/error.h"

#include <utility>

namespace zorbe::remote_call {

RemoteCallError RemoteCallError::timeout(platform::Duration after) {
  RemoteCallError e(Kind::kTimeout);
  e.timeout_after_ = after;
  return e;
}

RemoteCallError RemoteCallError::invalid_endpoint(std::string endpoint, std::string detail) {
  RemoteCallError e(Kind::kInvalidEndpoint);
  e.text_ = std::move(endpoint);
  e.detail_ = std::move(detail);
  return e;
}

RemoteCallError RemoteCallError::invalid_metadata_key(std::string key, std::string detail) {
  RemoteCallError e(Kind::kInvalidMetadataKey);
  e.text_ = std::move(key);
  e.detail_ = std::move(detail);
  return e;
}

// Takes the key but not the refused value, so a secret in the value cannot reach the error text.
RemoteCallError RemoteCallError::invalid_metadata_value(std::string key, std::string detail) {
  RemoteCallError e(Kind::kInvalidMetadataValue);
  e.text_ = std::move(key);
  e.detail_ = std::move(detail);
  return e;
}

// The cause is kept in detail_, but to_string() prints the kind alone.
RemoteCallError RemoteCallError::transport(std::string kind, std::string cause) {
  RemoteCallError e(Kind::kTransport);
  e.text_ = std::move(kind);
  e.detail_ = std::move(cause);
  return e;
}

RemoteCallError RemoteCallError::from(platform::GrpcStatus status) {
  RemoteCallError e(Kind::kStatus);
  // to_string() dereferences status_ without a check for this kind, so kStatus must come with a
  // status.
  e.status_ = std::make_unique<platform::GrpcStatus>(std::move(status));
  return e;
}

RemoteCallError RemoteCallError::service_auth(std::string text) {
  RemoteCallError e(Kind::kServiceAuth);
  e.text_ = std::move(text);
  return e;
}

RemoteCallError RemoteCallError::remote_call_failed(std::string text) {
  RemoteCallError e(Kind::kRemoteCallFailed);
  e.text_ = std::move(text);
  return e;
}

RemoteCallError RemoteCallError::runtime(std::error_code error) {
  RemoteCallError e(Kind::kRuntime);
  e.text_ = error.message();
  // Only in these two categories is the value an operating system error number; a library's own
  // code would be misleading as one.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    e.os_error_ = error.value();
  }
  return e;
}

RemoteCallError RemoteCallError::runtime(std::string text) {
  RemoteCallError e(Kind::kRuntime);
  e.text_ = std::move(text);
  return e;
}

// status_ is a unique_ptr, so the status itself is duplicated; a null one stays null.
RemoteCallError::RemoteCallError(const RemoteCallError& other)
    : kind_(other.kind_),
      text_(other.text_),
      detail_(other.detail_),
      timeout_after_(other.timeout_after_),
      os_error_(other.os_error_),
      status_(other.status_ ? std::make_unique<platform::GrpcStatus>(*other.status_) : nullptr) {}

RemoteCallError& RemoteCallError::operator=(const RemoteCallError& other) {
  // The copy is complete before anything is assigned, so an exception while copying leaves this
  // object as it was. The temporary selects move assignment, not this operator again.
  if (this != &other) *this = RemoteCallError(other);
  return *this;
}

std::string RemoteCallError::to_string() const {
  switch (kind_) {
    case Kind::kTimeout:
      return "call timed out after " + timeout_after_.to_string();
    case Kind::kInvalidEndpoint:
      return "invalid endpoint URI `" + text_ + "`: " + detail_;
    case Kind::kInvalidMetadataKey:
      return "invalid metadata key `" + text_ + "`: " + detail_;
    case Kind::kInvalidMetadataValue:
      return "invalid metadata value for `" + text_ + "`: " + detail_;
    case Kind::kTransport:
      return "transport error: " + text_;
    case Kind::kStatus:
      return "gRPC status: " + status_->to_string();
    case Kind::kServiceAuth:
      return "service auth error: " + text_;
    case Kind::kRemoteCallFailed:
      return "remote call failed: " + text_;
    case Kind::kRuntime:
      if (os_error_ != 0) {
        return "runtime error: " + text_ + " (os error " + std::to_string(os_error_) + ")";
      }
      return "runtime error: " + text_;
  }
  return {};
}

}  // namespace zorbe::remote_call
