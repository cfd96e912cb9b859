/*
 * Sends an encoded request as a Connect unary call and yields the body of a successful answer.
 * rpc_bytes lets the session refresh first, then hands the body to connect_unary, whose retry loop
 * runs connect_unary_once for each attempt and asks rpc_retry_decision whether to go on. Errors
 * travel back unchanged until rpc_bytes, which rewrites the text of a transport error that ended
 * the loop. Nothing is stored here between calls: the token state belongs to the channel's
 * session.
 */
#include <algorithm>
#include <format>

#include "zorbe/platform/log.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/runtime.h"
#include "transport/exchange.h"
#include "transport/rpc.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {
namespace log = platform::log;

Duration rpc_retry_delay(std::uint64_t attempt) {
  // Attempts count from 1 but the exponent from 0, so attempt 1 waits 1 s and attempt 2 waits 2 s.
  // The test for 0 keeps the unsigned subtraction from wrapping to a huge exponent.
  return platform::capped_exponential(Duration::from_secs(1), Duration::from_secs(30), attempt == 0 ? 0 : attempt - 1);
}

VolumeRetryDecision rpc_retry_decision(std::uint64_t attempt, const VolumeResult<SharedBytes>& outcome) {
  // Success must be tested first, because error() may be read only when there is no value. With a
  // limit of 3, failures of attempts 1 and 2 can retry, and the third is handed back with its own
  // error.
  if (outcome || attempt >= kRpcMaxAttempts) return VolumeRetryDecision::done();
  const VolumeClientError& error = outcome.error();
  if (!error.is_rpc(StatusCode::kUnavailable) && !error.is_transport()) return VolumeRetryDecision::done();
  return VolumeRetryDecision::retry_after(rpc_retry_delay(attempt));
}

VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                      VolumeClientError error) {
  if (!error.is_transport()) return error;
  const std::string& text = error.message();
  std::string_view reason =
      text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos
          ? "the browser timed out the request before any response arrived. Check browser logs for "
            "the underlying error (e.g., TLS, proxy, or request size)"
          : "it failed before any response arrived";
  return VolumeClientError::transport(
      std::format("{} could not be delivered, {}. Request body was {} bytes. Original error: {}",
                  method, reason, request_bytes, text));
}

std::string rpc_url(std::string_view base_url, std::string_view method) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::format("{}/{}/{}", base_url, protos::kVolumeServiceName, method);
}

asio::awaitable<VolumeResult<SharedBytes>> rpc_bytes(const Channel& channel, std::string_view method,
                                                     SharedBytes body) {
  // Read before the body is moved away below; the failure log line and the rewritten error both
  // need it.
  const std::uint64_t request_bytes = body->size();
  ZORBE_CO_TRY(refreshed, co_await channel.session.refresh());
  log::debug(kLogTarget, "rpc {} start request_bytes={}", method, request_bytes);
  VolumeResult<SharedBytes> answer = co_await connect_unary(channel, rpc_url(channel.base_url, method), std::move(body));
  if (!answer) {
    log::warn(kLogTarget, "rpc {} failed request_bytes={} error={}", method, request_bytes,
                         answer.error().to_string());
    co_return std::unexpected(rpc_transport_error(method, request_bytes, std::move(answer.error())));
  }
  log::debug(kLogTarget, "rpc {} ok response_bytes={}", method, (*answer)->size());
  co_return answer;
}

asio::awaitable<VolumeResult<SharedBytes>> connect_unary(const Channel& channel, std::string url,
                                                         SharedBytes body) {
  // The first lambda refers to url and body in this coroutine's frame. Awaiting the loop here
  // keeps that frame alive until the last attempt ends, which returning the loop's awaitable
  // directly would not.
  co_return co_await platform::retry_loop(
      [&](std::uint64_t) { return connect_unary_once(channel, url, body); },
      [](std::uint64_t attempt, const VolumeResult<SharedBytes>& outcome) {
        VolumeRetryDecision decision = rpc_retry_decision(attempt, outcome);
        if (!decision.is_retry()) return decision;
        const VolumeClientError& error = outcome.error();
        if (error.is_transport()) {
          log::warn(kLogTarget, "rpc transport error attempt={}/{} error={}", attempt, kRpcMaxAttempts,
                    error.message());
        } else {
          log::warn(kLogTarget, "rpc unavailable attempt={}/{} error={}", attempt, kRpcMaxAttempts,
                    error.connect_error().to_string());
        }
        return decision;
      });
}

asio::awaitable<VolumeResult<SharedBytes>> connect_unary_once(const Channel& channel, const std::string& url,
                                                              const SharedBytes& body) {
  // Built anew for each attempt, so a retry after a wait carries a token replaced in the meantime.
  // The list is kept because refresh_rejected has to know which token was turned down.
  HeaderList headers = channel.session.headers();
  VolumeResult<SharedBytes> outcome = co_await connect_exchange(channel.transport, url, headers, body);
  if (outcome || !outcome.error().is_rpc(StatusCode::kUnauthenticated)) co_return outcome;
  // An error from the replacement becomes the outcome of this attempt, so one of transport kind is
  // retried by the loop like a delivery failure.
  ZORBE_CO_TRY(replaced, co_await channel.session.refresh_rejected(std::move(headers)));
  if (!*replaced) co_return outcome;
  co_return co_await connect_exchange(channel.transport, url, channel.session.headers(), body);
}

}  // namespace zorbe::volume
