// GrpcStatus: the outcome of one gRPC call as the clients see it, whether the
// server sent it or this process produced it (a local size check, a missing
// response message, a refusal before anything was sent).
//
// The one-line rendering is the text users read inside error messages:
//   status: Unavailable, message: "...", details: [1, 2], metadata: MetadataMap { headers: {} }
// Metadata values are never rendered (they may carry credentials); only the
// keys appear, each value shown as the word Sensitive.
//
// A GrpcStatus is a plain value; distinct objects may be used from distinct
// threads without synchronization.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbe::platform {

// The 17 gRPC status codes, numbered as on the wire.
enum class GrpcCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Ok", "Cancelled", ... "Unauthenticated"; codes outside 0..16 give "Unknown".
std::string_view grpc_code_name(GrpcCode code);

// Maps a raw code number to GrpcCode; numbers outside 0..16 become kUnknown.
GrpcCode grpc_code_from_int(int code);

struct GrpcStatus {
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  GrpcCode code = GrpcCode::kOk;
  std::string message;
  std::string details;  // binary status details, as received
  Metadata metadata;    // lower-case keys, in arrival order

  bool ok() const { return code == GrpcCode::kOk; }

  // The one-line rendering described at the top of this file.
  std::string to_string() const;
};

// The message with double quotes around it and backslash escapes for quotes,
// backslashes and control characters (\n, \r, \t, \0, \u{..}).
std::string quote_debug(std::string_view text);

}  // namespace zorbe::platform
