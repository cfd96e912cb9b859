/*
 * Maps HTTP statuses to Connect codes and builds the client's error values, then renders them as
 * text. A status becomes a code inside ConnectError, rpc() carries code and message over into a
 * VolumeClientError, and the kind stored there selects the prefix or Python code later. The status
 * code matters only for kRpc: the other factories store kUnknown, which neither renderer reads.
 */
#include "zorbe/volume/error.h"

#include <format>

namespace zorbe::volume {
// Several statuses share a code, so the original status cannot be recovered from the result: 429,
// 502, 503 and 504 all give kUnavailable. Anything unlisted, such as 500 or a 2xx, gives kUnknown.
StatusCode ConnectError::code_for_http_status(std::uint16_t status) {
  switch (status) {
    case 400: return StatusCode::kInvalidArgument;
    case 401: return StatusCode::kUnauthenticated;
    case 403: return StatusCode::kPermissionDenied;
    case 404: return StatusCode::kUnimplemented;
    case 408: return StatusCode::kDeadlineExceeded;
    case 409: return StatusCode::kAborted;
    case 412: return StatusCode::kFailedPrecondition;
    case 413: return StatusCode::kResourceExhausted;
    case 429: return StatusCode::kUnavailable;
    case 431: return StatusCode::kResourceExhausted;
    case 502: return StatusCode::kUnavailable;
    case 503: return StatusCode::kUnavailable;
    case 504: return StatusCode::kUnavailable;
    default: return StatusCode::kUnknown;
  }
}

ConnectError ConnectError::from_http_status(std::uint16_t status, std::string message) {
  return ConnectError(code_for_http_status(status), std::move(message));
}

std::string ConnectError::to_string() const {
  return std::format("{}: {}", platform::connect_code_name(code_), message_);
}

VolumeClientError VolumeClientError::rpc(ConnectError error) {
  return VolumeClientError(Kind::kRpc, error.code(), error.message());
}

VolumeClientError VolumeClientError::rpc(StatusCode code, std::string message) {
  return VolumeClientError(Kind::kRpc, code, std::move(message));
}

VolumeClientError VolumeClientError::transport(std::string text) {
  return VolumeClientError(Kind::kTransport, StatusCode::kUnknown, std::move(text));
}

VolumeClientError VolumeClientError::encode(std::string text) {
  return VolumeClientError(Kind::kEncode, StatusCode::kUnknown, std::move(text));
}

VolumeClientError VolumeClientError::decode(std::string text) {
  return VolumeClientError(Kind::kDecode, StatusCode::kUnknown, std::move(text));
}

std::string_view VolumeClientError::python_code() const {
  switch (kind_) {
    case Kind::kRpc: return platform::connect_code_name(code_);
    case Kind::kTransport: return "transport";
    case Kind::kEncode: return "encode";
    case Kind::kDecode: return "decode";
  }
  // Reached only when kind_ matches none of the cases above; such an error is reported like a
  // transport failure.
  return "transport";
}

std::string VolumeClientError::to_string() const {
  switch (kind_) {
    // Same layout as ConnectError::to_string, so wrapping a ConnectError leaves its text form
    // unchanged.
    case Kind::kRpc: return std::format("{}: {}", platform::connect_code_name(code_), text_);
    case Kind::kTransport: return std::format("transport error: {}", text_);
    case Kind::kEncode: return std::format("encoding error: {}", text_);
    case Kind::kDecode: return std::format("decoding error: {}", text_);
  }
  return text_;
}

}  // namespace zorbe::volume
