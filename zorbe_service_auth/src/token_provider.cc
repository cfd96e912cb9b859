/*
 * Exchanges one token for a working token and keeps the latter fresh in the background. The
 * builder checks its settings and yields a provider and an interceptor that share one slot: the
 * provider writes it, the interceptor reads it. refresh_once() makes a single exchange, then
 * stores the new header and moves the deadline. run() expects one successful refresh_once()
 * beforehand; it sleeps until a margin before the deadline, refreshes, and repeats until
 * cancelled.
 */
#include "zorbe/service_auth/token_provider.h"

#include <algorithm>
#include <limits>

#include "zorbe/platform/event.h"
#include "zorbe/platform/grpc/channel.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/text.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/server/v1/server.pb.h"

namespace zorbe::service_auth {
namespace {

constexpr std::string_view kEventTarget = "zorbe_service_auth";
constexpr std::string_view kExchangeContext = "GetInternalWorkingToken";

Duration until(std::chrono::steady_clock::time_point deadline) {
  return Duration::from_chrono(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// With the 300 s margin that the tests reflect, 300.8 s left gives a wait of 0.8 s. A fresh token
// already inside the margin waits half its life but at least kMinRefreshWait, since subtracting
// the margin would give zero and cause back-to-back exchanges. After a failure the result inside
// the margin is zero, because run() has already slept its retry interval.
Duration refresh_wait(Duration remaining, bool after_success) {
  if (remaining > kRefreshMargin || !after_success) return remaining.saturating_sub(kRefreshMargin);
  Duration half = Duration::from_nanos(remaining.as_nanos() / 2);
  return half > kMinRefreshWait ? half : kMinRefreshWait;
}

WallTime WallTime::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Floor rather than truncation keeps nanos at zero or above even for a clock set before 1970:
  // 1.5 s before the epoch becomes -2 s plus 500,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return WallTime{seconds.count(), static_cast<int32_t>(nanos.count())};
}

Duration wall_time_between(WallTime earlier, WallTime later) {
  if (later <= earlier) return Duration::zero();
  // Both lie within the Timestamp range, so the differences fit.
  int64_t seconds = later.seconds - earlier.seconds;
  int32_t nanos = later.nanos - earlier.nanos;
  // Borrows one second: from 10 s + 900,000,000 ns to 12 s + 100,000,000 ns gives 2 and
  // -800,000,000, which becomes 1 s + 200,000,000 ns. As later is after earlier, seconds is at
  // least 1 here, so the unsigned casts below stay valid.
  if (nanos < 0) {
    --seconds;
    nanos += static_cast<int32_t>(Duration::kNanosPerSec);
  }
  return Duration(static_cast<uint64_t>(seconds), static_cast<uint32_t>(nanos));
}

std::expected<WallTime, ServiceAuthError> timestamp_to_system_time(const google::protobuf::Timestamp* timestamp,
                                                                   std::string_view context) {
  if (timestamp == nullptr) {
    return std::unexpected(ServiceAuthError::invalid_response(std::string(context) + ": missing expires_at"));
  }
  const int64_t seconds = timestamp->seconds();
  const int32_t nanos = timestamp->nanos();
  // Negative seconds are refused here as malformed, whereas an expiry that is in range but already
  // past is left to refresh_once().
  if (seconds < 0 || nanos < 0 || nanos > 999'999'999 || seconds > WallTime::kMaxSeconds) {
    return std::unexpected(ServiceAuthError::invalid_response(std::string(context) + ": invalid expiration"));
  }
  return WallTime{seconds, nanos};
}

// Checks run in the order URI, user agent, trust roots, token, so with several bad settings the
// first of these decides the error. The kind argument just names the token in that error.
std::expected<ExchangeTokenProviderBuilder::AuthClient, ServiceAuthError>
ExchangeTokenProviderBuilder::build_auth_client_with_token(std::string_view token,
                                                           std::string_view kind) const {
  // An endpoint without a scheme is a plain "host:port" address.
  bool has_scheme = endpoint.find("://") != std::string::npos;
  auto uri = platform::parse_endpoint_uri(has_scheme ? endpoint : "http://" + endpoint);
  if (!uri || (!has_scheme && endpoint.find_first_of("/?#") != std::string::npos)) {
    return std::unexpected(ServiceAuthError::invalid_endpoint("invalid URI"));
  }
  platform::GrpcChannelSettings settings;
  if (user_agent) {
    if (!platform::is_printable_ascii(*user_agent)) {
      return std::unexpected(ServiceAuthError::invalid_user_agent("user agent is not a valid header value"));
    }
    settings.user_agent = *user_agent;
  }
  settings.tls = platform::endpoint_uses_tls(endpoint, false);
  settings.target = uri->target(settings.tls ? 443 : 80);
  if (settings.tls) {
    auto roots = platform::read_trust_roots();
    if (!roots) return std::unexpected(ServiceAuthError::tls_config(std::move(roots.error())));
    settings.trust_roots = std::move(*roots);
  }
  auto header = bearer_header_value(token);
  if (!header) return std::unexpected(ServiceAuthError::invalid_token(kind));
  // Lazy: nothing is contacted before the first exchange.
  auto channel = platform::make_grpc_channel(settings);
  return AuthClient{platform::GrpcTransport{queue, std::move(channel)},
                    BearerInterceptor(std::move(*header))};
}

std::expected<std::pair<ExchangeTokenProvider, WorkingTokenInterceptor>, ServiceAuthError>
ExchangeTokenProviderBuilder::build() && {
  // The builder's secret is wiped when `self` goes, whatever the outcome.
  ExchangeTokenProviderBuilder self = std::move(*this);
  auto client = self.build_auth_client_with_token(self.exchange_token.expose(), "exchange");
  if (!client) return std::unexpected(std::move(client.error()));
  auto slot = std::make_shared<WorkingTokenSlot>();
  ExchangeTokenProvider provider;
  provider.client_ = std::move(*client);
  provider.requested_permissions_ = self.requested_permissions;
  // No lifetime is known yet, so the deadline starts as already reached; the first successful
  // refresh_once() replaces it.
  provider.deadline_ = std::chrono::steady_clock::now();
  provider.retry_interval_ = self.retry_interval;
  provider.rpc_timeout_ = self.rpc_timeout;
  provider.working_token_ = slot;
  return std::pair<ExchangeTokenProvider, WorkingTokenInterceptor>(std::move(provider),
                                                                   WorkingTokenInterceptor(slot));
}

// Nothing in the provider changes until the token, its expiry and its header form have been
// checked, so an error return leaves the earlier token in use.
asio::awaitable<std::expected<void, ServiceAuthError>> ExchangeTokenProvider::refresh_once() {
  server::v1::GetInternalWorkingTokenRequest request;
  for (int32_t permission : requested_permissions_) request.add_requested_permissions(permission);

  platform::GrpcCallRequest call;
  call.method = std::string(protos::kGetInternalWorkingTokenPath);
  client_->interceptor.call(call.metadata);
  call.messages.push_back(protos::encode(request));
  call.time_limit = rpc_timeout_.to_chrono();
  // Decoded where it arrives, so that a failure to decode carries the
  // response headers like every other status made while reading.
  std::optional<server::v1::GetInternalWorkingTokenResponse> response;
  platform::GrpcStatus status = co_await platform::grpc_call(
      client_->transport, std::move(call),
      [&response](std::string_view message,
                  const platform::HeaderList& headers) -> std::optional<platform::GrpcStatus> {
        // The first message is kept; further ones are ignored and do not end the call.
        if (response) return std::nullopt;
        auto decoded = protos::decode<server::v1::GetInternalWorkingTokenResponse>(message);
        if (!decoded) {
          return platform::GrpcStatus{platform::StatusCode::kInternal, decoded.error().to_string(), {}, headers};
        }
        response = std::move(*decoded);
        return std::nullopt;
      });
  if (!status.ok()) co_return std::unexpected(ServiceAuthError::from(std::move(status)));
  if (!response) {
    co_return std::unexpected(ServiceAuthError::from(platform::GrpcStatus{
        platform::StatusCode::kInternal, "Missing response message.", {}, std::move(status.metadata)}));
  }
  // The received token is wiped on every path out of here.
  platform::Secret token(std::move(*response->mutable_access_token()));
  auto expires_at = timestamp_to_system_time(
      response->has_expires_at() ? &response->expires_at() : nullptr, kExchangeContext);
  if (!expires_at) co_return std::unexpected(std::move(expires_at.error()));
  // An expiry equal to the current time already counts as expired.
  if (token.expose().empty() || *expires_at <= WallTime::now()) {
    co_return std::unexpected(ServiceAuthError::invalid_response("working token is empty or expired"));
  }
  auto header = bearer_header_value(token.expose());
  if (!header) co_return std::unexpected(ServiceAuthError::invalid_token("working"));
  // The steady clock is read before the wall clock, so time passing between the two reads makes
  // the deadline slightly early, not late. Keeping the deadline on the steady clock stops later
  // wall-clock changes from moving it.
  auto mono_now = std::chrono::steady_clock::now();
  Duration lifetime = wall_time_between(WallTime::now(), *expires_at);
  working_token_->set(std::move(*header));
  // Clamped far in the future for tokens that (practically) never expire.
  deadline_ = lifetime.deadline_from(mono_now);
  platform::event::emit(kEventTarget, platform::log::Level::kInfo, "ExchangeTokenProvider: working token refreshed");
  co_return std::expected<void, ServiceAuthError>();
}

// Takes the provider by value so that the coroutine owns it for as long as the task lives; the
// interceptor reaches the slot through its own shared pointer.
asio::awaitable<void> ExchangeTokenProvider::run(ExchangeTokenProvider provider,
                                                 platform::CancellationToken cancel) {
  // The caller has just refreshed once before starting the task.
  bool after_success = true;
  for (;;) {
    Duration wait = refresh_wait(until(provider.deadline_), after_success);
    auto woke = co_await platform::select(platform::sleep(wait), cancel.cancelled());
    if (woke.index() == 1) {
      platform::event::emit(kEventTarget, platform::log::Level::kInfo, "ExchangeTokenProvider: shutdown requested");
      co_return;
    }
    // Cancellation is not awaited here, so a stop request takes effect after the exchange ends,
    // which rpc_timeout_ limits.
    auto refreshed = co_await provider.refresh_once();
    after_success = refreshed.has_value();
    if (refreshed) continue;
    // A zero interval would turn a failing service into a busy loop.
    const Duration retry_wait = std::max(provider.retry_interval_, kMinRefreshWait);
    platform::event::emit(kEventTarget, platform::log::Level::kWarn,
                          "ExchangeTokenProvider: token refresh failed, retrying",
                          {{"error", refreshed.error().to_string()}, {"retry_in", retry_wait.to_string()}});
    auto retry = co_await platform::select(platform::sleep(retry_wait), cancel.cancelled());
    if (retry.index() == 1) co_return;
  }
}

}  // namespace zorbe::service_auth
