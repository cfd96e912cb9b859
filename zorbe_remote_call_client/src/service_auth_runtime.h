// The service-authentication part of a connected client: the interceptor
// that every call asks for its token entries, and the shared handle of the
// refresh task. Releasing the last handle cancels the task's token and then
// aborts the task; the task is not awaited.
#ifndef ZORBE_REMOTE_CALL_CLIENT_SRC_SERVICE_AUTH_RUNTIME_H_
#define ZORBE_REMOTE_CALL_CLIENT_SRC_SERVICE_AUTH_RUNTIME_H_

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>

#include "zorbe/platform/cancellation.h"
#include "zorbe/platform/grpc/completion_queue.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/remote_call/config.h"
#include "zorbe/remote_call/error.h"
#include "zorbe/service_auth/working_token.h"

namespace zorbe::remote_call {

class AuthRefreshTask {
 public:
  AuthRefreshTask(platform::CancellationToken cancel, platform::JoinHandle<void> handle)
      : cancel_(std::move(cancel)), handle_(std::move(handle)) {}
  AuthRefreshTask(const AuthRefreshTask&) = delete;
  AuthRefreshTask& operator=(const AuthRefreshTask&) = delete;
  ~AuthRefreshTask() { stop(); }

  // Cancels, then aborts. Safe from any thread, any number of times; only
  // the first call acts, so a later one (after the runtime that ran the task
  // is gone) touches nothing of that runtime.
  void stop() {
    if (stopped_.exchange(true)) return;
    cancel_.cancel();
    handle_.abort();
  }

 private:
  std::atomic<bool> stopped_{false};
  platform::CancellationToken cancel_;
  platform::JoinHandle<void> handle_;
};

struct ServiceAuthRuntime {
  service_auth::WorkingTokenInterceptor interceptor;
  std::shared_ptr<AuthRefreshTask> refresh_task;
};

// Builds the token provider, exchanges the first token and starts the
// refresh task on the current runtime. Every failure is kServiceAuth.
asio::awaitable<std::expected<ServiceAuthRuntime, RemoteCallError>> service_auth_runtime(
    ServiceAuthConfig config, std::shared_ptr<platform::GrpcCompletionQueue> queue);

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_CLIENT_SRC_SERVICE_AUTH_RUNTIME_H_
