// RemoteCallError: the one error type of the remote-call client. Every
// fallible operation returns std::expected<T, RemoteCallError>.
//
// Nine kinds, in this fixed order, each with its display template:
//   kTimeout               "call timed out after {}"          (Duration::to_string)
//   kInvalidEndpoint       "invalid endpoint URI `{}`: {}"
//   kInvalidMetadataKey    "invalid metadata key `{}`: {}"
//   kInvalidMetadataValue  "invalid metadata value for `{}`: {}"
//   kTransport             "transport error: {}"
//   kStatus                "gRPC status: {}"                    (GrpcStatus::to_string)
//   kServiceAuth           "service auth error: {}"
//   kRemoteCallFailed      "remote call failed: {}"
//   kRuntime               "runtime error: {}"                  ("{} (os error {})")
// No kind carries a metadata value or a token. The status kind keeps the whole
// status (code, message, details, metadata) in its own heap allocation.
//
// A RemoteCallError is a plain value, safe to move between threads.
#ifndef ZORBE_REMOTE_CALL_ERROR_H_
#define ZORBE_REMOTE_CALL_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "zorbe/platform/duration.h"
#include "zorbe/platform/grpc/status.h"

namespace zorbe::remote_call {

class RemoteCallError {
 public:
  enum class Kind {
    kTimeout = 0,
    kInvalidEndpoint = 1,
    kInvalidMetadataKey = 2,
    kInvalidMetadataValue = 3,
    kTransport = 4,
    kStatus = 5,
    kServiceAuth = 6,
    kRemoteCallFailed = 7,
    kRuntime = 8,
  };

  // Transport kinds: the short text that the display shows.
  static constexpr const char* kTransportError = "transport error";
  static constexpr const char* kInvalidUri = "invalid URI";

  static RemoteCallError timeout(platform::Duration after);
  static RemoteCallError invalid_endpoint(std::string endpoint, std::string detail);
  static RemoteCallError invalid_metadata_key(std::string key, std::string detail);
  static RemoteCallError invalid_metadata_value(std::string key, std::string detail);
  // `kind` is the short kind text; `cause` is kept for diagnosis but never shown.
  static RemoteCallError transport(std::string kind, std::string cause = {});
  static RemoteCallError from(platform::GrpcStatus status);
  static RemoteCallError service_auth(std::string text);
  static RemoteCallError remote_call_failed(std::string text);
  static RemoteCallError runtime(std::error_code error);
  // A runtime failure without an OS error: "runtime error: {text}".
  static RemoteCallError runtime(std::string text);

  RemoteCallError(const RemoteCallError& other);
  RemoteCallError& operator=(const RemoteCallError& other);
  RemoteCallError(RemoteCallError&&) noexcept = default;
  RemoteCallError& operator=(RemoteCallError&&) noexcept = default;
  ~RemoteCallError() = default;

  Kind kind() const { return kind_; }
  // For kStatus the status; nullptr for every other kind.
  const platform::GrpcStatus* status() const { return status_.get(); }
  // The first text of the payload: endpoint, key, transport kind or message.
  const std::string& text() const { return text_; }
  // The second text: detail of endpoint and metadata errors, transport cause.
  const std::string& detail() const { return detail_; }
  // The time limit of a kTimeout error; zero for every other kind.
  platform::Duration timeout_after() const { return timeout_after_; }

  // The display text of the kind's template.
  std::string to_string() const;

 private:
  explicit RemoteCallError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  platform::Duration timeout_after_;
  int os_error_ = 0;
  std::unique_ptr<platform::GrpcStatus> status_;
};

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_ERROR_H_
