// Service authentication: trading a long-lived exchange token for short-lived
// working tokens at the auth service, and keeping one fresh.
//
//   ExchangeTokenProviderBuilder builder{...};
//   auto built = std::move(builder).build();          // no network traffic
//   auto& [provider, interceptor] = *built;
//   co_await provider.refresh_once();                  // first exchange
//   runtime.spawn(ExchangeTokenProvider::run(std::move(provider), token));
//
// build() makes the auth channel (lazy, TLS for an https endpoint, each
// request limited to rpc_timeout and carrying "Bearer " + exchange token and
// x-zorbe-server), an empty working-token slot, the provider that fills it and
// the interceptor that reads it. refresh_once() makes one exchange and stores
// the new token; run() sleeps until REFRESH_MARGIN before expiry, refreshes,
// retries after retry_interval on failure, and ends when its cancellation
// token fires. No error text or event carries a token.
//
// A provider is used by one task at a time (refresh_once changes its
// deadline); the interceptor may be copied and used from any thread.
#ifndef ZORBE_SERVICE_AUTH_TOKEN_PROVIDER_H_
#define ZORBE_SERVICE_AUTH_TOKEN_PROVIDER_H_

#include <google/protobuf/timestamp.pb.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorbe/platform/cancellation.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/grpc/call.h"
#include "zorbe/platform/secret.h"
#include "zorbe/service_auth/error.h"
#include "zorbe/service_auth/settings.h"
#include "zorbe/service_auth/working_token.h"

namespace zorbe::service_auth {

using platform::Duration;

// A refresh starts this long before the working token expires.
inline constexpr Duration kRefreshMargin = Duration::from_secs(300);
// The shortest wait between two refreshes, so that tokens that live less
// than the margin never make the task exchange back to back.
inline constexpr Duration kMinRefreshWait = Duration::from_secs(1);

// The wait before the next refresh given the time left until expiry:
// remaining - margin (zero when less is left). After a successful refresh a
// token that lives no longer than the margin is refreshed at half its
// remaining lifetime, and never sooner than kMinRefreshWait, instead of at
// once: otherwise a service that hands out short tokens would be asked back
// to back without pause.
Duration refresh_wait(Duration remaining, bool after_success);

// A wall-clock instant as a protobuf Timestamp counts it: seconds since the
// Unix epoch plus nanoseconds. It reaches 9999-12-31T23:59:59.999999999Z, the
// last valid Timestamp and a common "never expires" value, far beyond the
// year 2262 where the system clock's nanosecond count ends.
struct WallTime {
  // The last second a Timestamp may hold (9999-12-31T23:59:59Z).
  static constexpr int64_t kMaxSeconds = 253'402'300'799;

  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999'999'999

  static WallTime now();
  friend constexpr auto operator<=>(const WallTime&, const WallTime&) = default;
};

// How long after `earlier` `later` is; zero when it is not later.
Duration wall_time_between(WallTime earlier, WallTime later);

// Unix epoch + seconds + nanos, or kInvalidResponse "{context}: missing
// expires_at" / "{context}: invalid expiration" (before the epoch, nanos out
// of range, or after the last valid Timestamp).
std::expected<WallTime, ServiceAuthError> timestamp_to_system_time(const google::protobuf::Timestamp* timestamp,
                                                              std::string_view context);

class ExchangeTokenProvider;

struct ExchangeTokenProviderBuilder {
  std::string endpoint;
  std::vector<int32_t> requested_permissions;
  std::optional<std::string> user_agent;
  Duration rpc_timeout = kDefaultAuthRpcTimeout;
  Duration retry_interval = kDefaultAuthRetryInterval;
  platform::Secret exchange_token;
  // The completion queue that serves the auth channel's calls.
  std::shared_ptr<platform::GrpcCompletionQueue> queue;

  // The auth transport with a BearerInterceptor for `token`, or the error
  // (kInvalidEndpoint, kInvalidUserAgent, kTlsConfig, or kInvalidToken
  // naming the token `kind`).
  struct AuthClient {
    platform::GrpcTransport transport;
    BearerInterceptor interceptor;
  };
  std::expected<AuthClient, ServiceAuthError> build_auth_client_with_token(std::string_view token,
                                                                           std::string_view kind) const;

  // Consumes the builder; its exchange token is wiped in both outcomes.
  std::expected<std::pair<ExchangeTokenProvider, WorkingTokenInterceptor>, ServiceAuthError> build() &&;
};

class ExchangeTokenProvider {
 public:
  ExchangeTokenProvider(ExchangeTokenProvider&&) noexcept = default;
  ExchangeTokenProvider& operator=(ExchangeTokenProvider&&) noexcept = default;

  // One exchange; on success the slot holds the new token and the deadline
  // moves to its expiry. On failure neither changes and the error says why.
  asio::awaitable<std::expected<void, ServiceAuthError>> refresh_once();

  // The refresh loop; ends only when `cancel` fires (or the task is aborted).
  static asio::awaitable<void> run(ExchangeTokenProvider provider, platform::CancellationToken cancel);

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  friend struct ExchangeTokenProviderBuilder;
  ExchangeTokenProvider() = default;

  std::optional<ExchangeTokenProviderBuilder::AuthClient> client_;
  std::vector<int32_t> requested_permissions_;
  std::chrono::steady_clock::time_point deadline_{};
  Duration retry_interval_;
  Duration rpc_timeout_;
  std::shared_ptr<WorkingTokenSlot> working_token_;
};

}  // namespace zorbe::service_auth

#endif  // ZORBE_SERVICE_AUTH_TOKEN_PROVIDER_H_
