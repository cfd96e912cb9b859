// StatusCode: the outcome codes shared by the gRPC and Connect protocols,
// numbered as gRPC numbers them on the wire.
//
// Two name tables go with it: the display names gRPC users know from status
// texts ("NotFound") and the lower-case wire names of the Connect protocol
// ("not_found"). Connect has no name for success; kOk is never sent there.

#ifndef ZORBE_PLATFORM_STATUS_CODE_H_
#define ZORBE_PLATFORM_STATUS_CODE_H_

#include <cstdint>
#include <string_view>

namespace zorbe::platform {

enum class StatusCode : std::uint8_t {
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

inline constexpr int kStatusCodeCount = 17;

// The code with this wire number; numbers outside 0..16 become kUnknown.
StatusCode status_code_from_int(int code);

// "Ok", "Cancelled", ... "Unauthenticated".
std::string_view grpc_code_name(StatusCode code);

// "canceled", "unknown", ... "unauthenticated"; kOk gives "ok".
std::string_view connect_code_name(StatusCode code);

// The error code whose Connect wire name equals `text` exactly (case
// sensitive, whole text); anything else, "ok" and the empty text included,
// gives kUnknown.
StatusCode connect_code_from_name(std::string_view text);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_STATUS_CODE_H_
