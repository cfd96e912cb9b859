// Errors of the volume client.
//
// Every volume operation fails with one `VolumeClientError`, a plain value of
// one of four kinds: a Connect service error (`kRpc`, carrying a
// `ConnectError`), a delivery or client-side failure (`kTransport`), an
// encoding failure (`kEncode`) and a decoding failure (`kDecode`).
//
// `to_string` gives the display text used in log lines. The Python layer
// never shows it: it uses `python_code()` and `message()` instead.
//
// All types here are values without shared state; any thread may use them.

#ifndef ZORBE_VOLUME_ERROR_H_
#define ZORBE_VOLUME_ERROR_H_

#include <cstdint>
#include <expected>
#include <format>
#include <string>
#include <string_view>

#include "zorbe/platform/status_code.h"

namespace zorbe::volume {

// Connect error codes are the shared status codes; their Connect names come
// from platform::connect_code_name. kOk never occurs in an error.
using platform::StatusCode;

// A Connect protocol error: a code and a (possibly empty) message.
class ConnectError {
 public:
  ConnectError(StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  // The code for an error answer that names none, chosen by HTTP status:
  // 400 invalid_argument, 401 unauthenticated, 403 permission_denied,
  // 404 unimplemented, 408 deadline_exceeded, 409 aborted,
  // 412 failed_precondition, 413 and 431 resource_exhausted, 429 and
  // 502-504 unavailable, everything else unknown.
  static StatusCode code_for_http_status(std::uint16_t status);
  static ConnectError from_http_status(std::uint16_t status, std::string message);

  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // "{code}: {message}".
  std::string to_string() const;

  friend bool operator==(const ConnectError&, const ConnectError&) = default;

 private:
  StatusCode code_;
  std::string message_;
};

class VolumeClientError {
 public:
  enum class Kind : std::uint8_t { kRpc, kTransport, kEncode, kDecode };

  static VolumeClientError rpc(ConnectError error);
  static VolumeClientError rpc(StatusCode code, std::string message);
  static VolumeClientError transport(std::string text);
  static VolumeClientError encode(std::string text);
  static VolumeClientError decode(std::string text);

  Kind kind() const { return kind_; }
  bool is_rpc() const { return kind_ == Kind::kRpc; }
  bool is_transport() const { return kind_ == Kind::kTransport; }
  // True for a service error with this code.
  bool is_rpc(StatusCode code) const { return kind_ == Kind::kRpc && code_ == code; }

  // The Connect code of a kRpc error; kUnknown for the other kinds.
  StatusCode code() const { return code_; }
  // The kind's own text: the ConnectError's message for kRpc, the text
  // otherwise.
  const std::string& message() const { return text_; }
  // The ConnectError of a kRpc error (meaningless for other kinds).
  ConnectError connect_error() const { return ConnectError(code_, text_); }

  // What Python sees as the exception code: the wire name for kRpc, else
  // "transport", "encode" or "decode".
  std::string_view python_code() const;

  // The display text: "{code}: {message}", "transport error: {}",
  // "encoding error: {}" or "decoding error: {}".
  std::string to_string() const;

  friend bool operator==(const VolumeClientError&, const VolumeClientError&) = default;

 private:
  VolumeClientError(Kind kind, StatusCode code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  StatusCode code_;
  std::string text_;
};

template <class T>
using VolumeResult = std::expected<T, VolumeClientError>;

}  // namespace zorbe::volume

template <>
struct std::formatter<zorbe::volume::ConnectError> : std::formatter<std::string_view> {
  auto format(const zorbe::volume::ConnectError& error, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

template <>
struct std::formatter<zorbe::volume::VolumeClientError> : std::formatter<std::string_view> {
  auto format(const zorbe::volume::VolumeClientError& error, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

#endif  // ZORBE_VOLUME_ERROR_H_
