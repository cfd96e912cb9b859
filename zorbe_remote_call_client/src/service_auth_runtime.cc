/*
 * Turns the authentication settings into a working interceptor and a background task that renews
 * its token. The settings are moved into a builder, which yields a provider and an interceptor;
 * the first exchange is awaited, and then the provider moves into the spawned task. The caller
 * receives the interceptor with a shared handle that stops the task.
 */
#include "service_auth_runtime.h"

#include <asio/this_coro.hpp>

#include "zorbe/service_auth/token_provider.h"

namespace zorbe::remote_call {

asio::awaitable<std::expected<ServiceAuthRuntime, RemoteCallError>> service_auth_runtime(
    ServiceAuthConfig config, std::shared_ptr<platform::GrpcCompletionQueue> queue) {
  service_auth::ExchangeTokenProviderBuilder builder;
  builder.endpoint = std::move(config.auth_endpoint);
  builder.requested_permissions = std::move(config.requested_permissions);
  builder.rpc_timeout = config.auth_rpc_timeout.value_or(service_auth::kDefaultAuthRpcTimeout);
  builder.retry_interval = config.auth_retry_interval.value_or(service_auth::kDefaultAuthRetryInterval);
  builder.exchange_token = platform::Secret(std::move(config.exchange_token));
  builder.queue = std::move(queue);

  auto built = std::move(builder).build();
  if (!built) co_return std::unexpected(RemoteCallError::service_auth(built.error().to_string()));
  auto& [provider, interceptor] = *built;

  // Awaited before anything is spawned, so a refused exchange fails the set-up and leaves no task
  // to stop.
  auto first = co_await provider.refresh_once();
  if (!first) co_return std::unexpected(RemoteCallError::service_auth(first.error().to_string()));

  platform::CancellationToken cancel;
  // The task gets the child and the handle keeps the parent, so cancelling the parent reaches the
  // task.
  platform::CancellationToken child = cancel.child_token();
  auto run = service_auth::ExchangeTokenProvider::run(std::move(provider), std::move(child));
  platform::JoinHandle<void> handle;
  if (auto* runtime = platform::Runtime::current(); runtime != nullptr) {
    handle = runtime->spawn(std::move(run));
  } else {
    handle = platform::spawn(co_await asio::this_coro::executor, std::move(run));
  }
  co_return ServiceAuthRuntime{std::move(interceptor),
                               std::make_shared<AuthRefreshTask>(std::move(cancel), std::move(handle))};
}

}  // namespace zorbe::remote_call
