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
#ifndef ZORBE_PLATFORM_GRPC_STATUS_H_
#define ZORBE_PLATFORM_GRPC_STATUS_H_

#include <string>
#include <string_view>

#include "zorbe/platform/headers.h"
#include "zorbe/platform/status_code.h"
#include "zorbe/platform/text.h"

namespace zorbe::platform {

struct GrpcStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;
  std::string details;  // binary status details, as received
  HeaderList metadata;  // lower-case keys, in arrival order

  bool ok() const { return code == StatusCode::kOk; }

  // The one-line rendering described at the top of this file.
  std::string to_string() const;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_GRPC_STATUS_H_
