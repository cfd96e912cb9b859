/*
 * Maps failures of volume calls onto one set of codes and renders them as text. A wire string or
 * an HTTP status becomes a ConnectCode, a ConnectError pairs such a code with a message, and
 * VolumeClientError wraps that pair or records a transport, encode or decode failure. The kind
 * chosen by the factory decides later whether python_code and to_string read the code or use a
 * fixed word.
 */
#include "zorbe/volume/error.h"

#include <array>
#include <format>

namespace zorbe::volume {
namespace {

// Indexed by ConnectCode value.
constexpr std::array<std::string_view, ConnectCode::kCount> kWireNames = {
    "canceled",          "unknown",      "invalid_argument", "deadline_exceeded",
    "not_found",         "already_exists", "permission_denied", "resource_exhausted",
    "failed_precondition", "aborted",    "out_of_range",     "unimplemented",
    "internal",          "unavailable",  "data_loss",        "unauthenticated",
};

}  // namespace

// The index of the match becomes the code, so kWireNames must keep the order of the Value numbers:
// "not_found" sits at index 4 and yields the code numbered 4. Matching is exact and
// case-sensitive. Text outside the table gives kUnknown, the same result as the literal "unknown".
ConnectCode ConnectCode::from_wire_str(std::string_view text) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return ConnectCode(static_cast<Value>(i));
  }
  return kUnknown;
}

// The index is not range-checked, so value_ must stay below kCount.
std::string_view ConnectCode::wire_name() const { return kWireNames[value_]; }

ConnectCode ConnectError::code_for_http_status(std::uint16_t status) {
  switch (status) {
    case 400: return ConnectCode::kInvalidArgument;
    case 401: return ConnectCode::kUnauthenticated;
    case 403: return ConnectCode::kPermissionDenied;
    case 404: return ConnectCode::kUnimplemented;
    case 408: return ConnectCode::kDeadlineExceeded;
    case 409: return ConnectCode::kAborted;
    case 412: return ConnectCode::kFailedPrecondition;
    case 413: return ConnectCode::kResourceExhausted;
    case 429: return ConnectCode::kUnavailable;
    case 431: return ConnectCode::kResourceExhausted;
    case 502: return ConnectCode::kUnavailable;
    case 503: return ConnectCode::kUnavailable;
    case 504: return ConnectCode::kUnavailable;
    // Any status not listed lands here, including 500 and successful ones, so callers should pass
    // only statuses they already treat as failures.
    default: return ConnectCode::kUnknown;
  }
}

ConnectError ConnectError::from_http_status(std::uint16_t status, std::string message) {
  return ConnectError(code_for_http_status(status), std::move(message));
}

std::string ConnectError::to_string() const {
  return std::format("{}: {}", code_.wire_name(), message_);
}

VolumeClientError VolumeClientError::rpc(ConnectError error) {
  return VolumeClientError(Kind::kRpc, error.code(), error.message());
}

VolumeClientError VolumeClientError::rpc(ConnectCode code, std::string message) {
  return VolumeClientError(Kind::kRpc, code, std::move(message));
}

VolumeClientError VolumeClientError::transport(std::string text) {
  // kUnknown merely fills the code slot; for the three non-RPC kinds, python_code and to_string
  // never read it.
  return VolumeClientError(Kind::kTransport, ConnectCode::kUnknown, std::move(text));
}

VolumeClientError VolumeClientError::encode(std::string text) {
  return VolumeClientError(Kind::kEncode, ConnectCode::kUnknown, std::move(text));
}

VolumeClientError VolumeClientError::decode(std::string text) {
  return VolumeClientError(Kind::kDecode, ConnectCode::kUnknown, std::move(text));
}

std::string_view VolumeClientError::python_code() const {
  switch (kind_) {
    case Kind::kRpc: return code_.wire_name();
    case Kind::kTransport: return "transport";
    case Kind::kEncode: return "encode";
    case Kind::kDecode: return "decode";
  }
  // Reached only if kind_ holds a value outside the four enumerators.
  return "transport";
}

std::string VolumeClientError::to_string() const {
  switch (kind_) {
    case Kind::kRpc: return std::format("{}: {}", code_.wire_name(), text_);
    case Kind::kTransport: return std::format("transport error: {}", text_);
    case Kind::kEncode: return std::format("encoding error: {}", text_);
    case Kind::kDecode: return std::format("decoding error: {}", text_);
  }
  return text_;
}

// Builds the error without comparing the sizes; the caller decides that the limit was passed. Its
// python_code is "transport", although no request need have been made.
VolumeClientError content_object_too_large_error(std::uint64_t size, std::uint64_t max_size) {
  return VolumeClientError::transport(std::format(
      "content object of {} bytes exceeds the {} byte maximum object size", size, max_size));
}

VolumeClientError content_missing_pack_member_error() {
  return VolumeClientError::transport("sealed pack is missing an appended file");
}

}  // namespace zorbe::volume
