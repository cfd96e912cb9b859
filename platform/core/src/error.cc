/*
 * Turns an error kind or a caught exception into a PlatformError, and a PlatformError into text.
 * from_exception() rethrows what it is given to find its type, then builds the result through
 * of(). Both are noexcept, so an error can be made while another failure is being handled.
 */
#include "zorbe/platform/error.h"

#include <new>
#include <system_error>

#include <asio/error.hpp>

namespace zorbe::platform {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kTaskFailed: return "task failed";
    case ErrorKind::kTaskAborted: return "task aborted";
    case ErrorKind::kShutdown: return "runtime shut down";
    case ErrorKind::kWrongThread: return "wrong thread";
    case ErrorKind::kElapsed: return "deadline elapsed";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kTooManyPermits: return "too many permits";
    case ErrorKind::kJoined: return "already joined";
    case ErrorKind::kSpawnFailed: return "spawn failed";
    case ErrorKind::kNoPermits: return "no permits available";
  }
  return "unknown";
}

std::string PlatformError::to_string() const {
  std::string out(error_kind_name(kind));
  // With an empty message the kind's name stands alone, without a trailing colon.
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

PlatformError PlatformError::from_exception(std::exception_ptr e, bool aborted) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    // The same code counts as an abort only if the caller says the task was aborted; otherwise it
    // is an ordinary failure, which keeps the exception for the receiver.
    if (aborted && err.code() == asio::error::operation_aborted) {
      return of(ErrorKind::kTaskAborted, "task was aborted");
    }
    PlatformError error = of(ErrorKind::kTaskFailed, err.what());
    error.exception = e;
    return error;
  } catch (const std::exception& err) {
    PlatformError error = of(ErrorKind::kTaskFailed, err.what());
    error.exception = e;
    return error;
  } catch (...) {
    PlatformError error = of(ErrorKind::kTaskFailed, "unknown exception");
    error.exception = e;
    return error;
  }
}

PlatformError PlatformError::of(ErrorKind kind, std::string_view message) noexcept {
  PlatformError error{kind, {}, nullptr};
  // Copying the text may need memory. When there is none, the error goes out with its kind and an
  // empty message.
  try {
    error.message = message;
  } catch (const std::bad_alloc&) {
  }
  return error;
}

}  // namespace zorbe::platform
