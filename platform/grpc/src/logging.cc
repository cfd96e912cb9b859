/*
 * Feeds gRPC's own log output into the platform log under kGrpcLogTarget: route_grpc_logging
 * installs forward as the log function that gRPC calls with each message.
 */
#include "zorbe/platform/grpc/logging.h"

#include <grpc/support/log.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "zorbe/platform/log.h"

namespace zorbe::platform {
namespace {

void forward(gpr_log_func_args* args) {
  if (args == nullptr || args->message == nullptr) return;
  // A severity outside the three cases stays an error.
  log::Level level = log::Level::kError;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = log::Level::kDebug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = log::Level::kInfo;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = log::Level::kError;
      break;
  }
  // gRPC aborts right after logging a failed assertion: keep that last word.
  if (std::strncmp(args->message, "assertion failed", 16) == 0) {
    // Written before the level check, so it appears even when the target is disabled.
    std::fprintf(stderr, "%s:%d: %s\n", args->file != nullptr ? args->file : "?", args->line, args->message);
  }
  if (log::enabled(kGrpcLogTarget, level)) log::write(kGrpcLogTarget, level, args->message);
}

}  // namespace

void route_grpc_logging() {
  // Repeated or concurrent calls install the function once.
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&forward); });
}

}  // namespace zorbe::platform
