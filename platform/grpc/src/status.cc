#include "zorbe/platform/grpc/status.h"

#include <array>
#include <cstdio>

namespace zorbe::platform {
namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",         "Unknown",          "InvalidArgument",
    "DeadlineExceeded", "NotFound",  "AlreadyExists",    "PermissionDenied",
    "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
    "Unimplemented", "Internal",     "Unavailable",      "DataLoss",
    "Unauthenticated",
};

}  // namespace

std::string_view grpc_code_name(GrpcCode code) {
  int n = static_cast<int>(code);
  if (n < 0 || n >= static_cast<int>(kCodeNames.size())) return "Unknown";
  return kCodeNames[static_cast<size_t>(n)];
}

GrpcCode grpc_code_from_int(int code) {
  if (code < 0 || code > 16) return GrpcCode::kUnknown;
  return static_cast<GrpcCode>(code);
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string GrpcStatus::to_string() const {
  std::string out = "status: ";
  out += grpc_code_name(code);
  out += ", message: ";
  out += quote_debug(message);
  out += ", details: [";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(details[i]));
  }
  out += "], metadata: MetadataMap { headers: {";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(metadata[i].first);
    out += ": Sensitive";
  }
  out += "} }";
  return out;
}

}  // namespace zorbe::platform
