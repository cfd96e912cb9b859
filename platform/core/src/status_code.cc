/*
 * Translates status codes between integers, enum values and two sets of names. Both tables use the
 * numeric code as index, so their order must follow the enum's numbering. Whatever is out of range
 * or matches no name becomes kUnknown.
 */
#include "zorbe/platform/status_code.h"

#include <array>
#include <cstddef>

namespace zorbe::platform {
namespace {

// Both indexed by the code's number.
constexpr std::array<std::string_view, kStatusCodeCount> kGrpcNames = {
    "Ok",       "Cancelled",         "Unknown",          "InvalidArgument",
    "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
    "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
    "Unauthenticated",
};

constexpr std::array<std::string_view, kStatusCodeCount> kConnectNames = {
    "ok",                "canceled",     "unknown",          "invalid_argument",
    "deadline_exceeded", "not_found",    "already_exists",   "permission_denied",
    "resource_exhausted", "failed_precondition", "aborted",  "out_of_range",
    "unimplemented",     "internal",     "unavailable",      "data_loss",
    "unauthenticated",
};

std::size_t index_of(StatusCode code) {
  // A negative value would wrap to a huge unsigned number and so fail the same range check.
  auto n = static_cast<std::size_t>(code);
  return n < kStatusCodeCount ? n : static_cast<std::size_t>(StatusCode::kUnknown);
}

}  // namespace

StatusCode status_code_from_int(int code) {
  if (code < 0 || code >= kStatusCodeCount) return StatusCode::kUnknown;
  return static_cast<StatusCode>(code);
}

std::string_view grpc_code_name(StatusCode code) { return kGrpcNames[index_of(code)]; }

std::string_view connect_code_name(StatusCode code) { return kConnectNames[index_of(code)]; }

StatusCode connect_code_from_name(std::string_view text) {
  // Starts past index 0, so "ok" is not accepted and yields kUnknown, while "not_found" matches at
  // 5. Matching is exact, case included.
  for (std::size_t i = 1; i < kConnectNames.size(); ++i) {
    if (kConnectNames[i] == text) return static_cast<StatusCode>(i);
  }
  return StatusCode::kUnknown;
}

}  // namespace zorbe::platform
