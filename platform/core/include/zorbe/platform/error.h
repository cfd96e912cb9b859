// PlatformError: the one error type of the platform core (runtime, tasks,
// timeouts, cancellation, semaphores). Returned by value inside
// std::expected; never thrown across the component's interface.
//
// A PlatformError is a plain value: copy it freely between threads. When a
// task failed with an exception, `exception` keeps that exception so that a
// caller can inspect or rethrow it; `message` always holds its text.

#ifndef ZORBE_PLATFORM_ERROR_H_
#define ZORBE_PLATFORM_ERROR_H_

#include <exception>
#include <string>
#include <string_view>

namespace zorbe::platform {

enum class ErrorKind {
  kTaskFailed,      // an exception escaped the task's coroutine
  kTaskAborted,     // the task was aborted through its handle
  kShutdown,        // the runtime was shut down before the task finished
  kWrongThread,     // block_on called from one of the runtime's own workers
  kElapsed,         // a timeout's deadline passed first
  kCancelled,       // a cancellation token fired first
  kClosed,          // the semaphore was closed
  kTooManyPermits,  // a permit count above Semaphore::kMaxPermits
  kJoined,          // the task's result was already taken by another join
  kSpawnFailed,     // threads for the runtime could not be started
  kNoPermits,       // try_acquire/try_lock found no free permit
};

// Stable lower-case name of `kind`, e.g. "task failed".
std::string_view error_kind_name(ErrorKind kind);

struct PlatformError {
  ErrorKind kind;
  std::string message;
  std::exception_ptr exception;  // set for kTaskFailed only

  // "<kind name>: <message>", or the kind name alone when message is empty.
  std::string to_string() const;

  // Builds an error from an exception that escaped a task. An
  // operation_aborted system error counts as kTaskAborted when `aborted`
  // (the task was asked to stop), as kTaskFailed otherwise. Without memory
  // for the text the message stays empty: the failure is recorded anyway.
  static PlatformError from_exception(std::exception_ptr e, bool aborted) noexcept;
  // An error of `kind` with `message`, or with none when there is no
  // memory for it, for the places that must record a failure whatever
  // happens (destructors, the runtime's own threads).
  static PlatformError of(ErrorKind kind, std::string_view message) noexcept;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_ERROR_H_
