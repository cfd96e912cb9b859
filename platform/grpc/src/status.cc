#include "zorbe/platform/grpc/status.h"

#include <cstdio>

namespace zorbe::platform {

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
