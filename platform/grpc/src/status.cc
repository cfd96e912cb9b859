/*
 * Renders a GrpcStatus as text, with header values withheld.
 */
#include "zorbe/platform/grpc/status.h"


namespace zorbe::platform {

std::string GrpcStatus::to_string() const {
  std::string out = "status: ";
  out += grpc_code_name(code);
  out += ", message: ";
  out += quote_debug(message);
  out += ", details: [";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast, byte 0xff would print as -1 where char is signed, not 255.
    out += std::to_string(static_cast<unsigned char>(details[i]));
  }
  out += "], metadata: MetadataMap { headers: {";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(metadata[i].first);
    // A value may be a credential, so only the name is shown.
    out += ": Sensitive";
  }
  out += "} }";
  return out;
}

}  // namespace zorbe::platform
