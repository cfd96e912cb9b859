// gRPC's own log lines (handshake failures, connectivity notes) go to the
// logging facade (zorbe/platform/log.h) under the target "grpc" instead of
// the process's stderr: a library must not write to its user's terminal.
// Without an installed sink they go nowhere, except gRPC's assertion
// failures, which still reach stderr because the process aborts after them.
// gRPC's debug and info lines are mapped to the facade's debug and info,
// errors to error; which of them gRPC produces at all follows its own
// verbosity setting (GRPC_VERBOSITY, errors only by default).
//
// route_grpc_logging is idempotent and thread-safe; everything in this
// library that starts gRPC calls it first.
#ifndef ZORBE_PLATFORM_GRPC_LOGGING_H_
#define ZORBE_PLATFORM_GRPC_LOGGING_H_

#include <string_view>

namespace zorbe::platform {

inline constexpr std::string_view kGrpcLogTarget = "grpc";

void route_grpc_logging();

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_GRPC_LOGGING_H_
