// The signed object-store request policy (contract in signed_request.h).

#include <algorithm>
#include <format>

#include "zorbe/platform/log.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/volume/client.h"

namespace zorbe::volume {
namespace log = platform::log;

// Sends one signed object-store request until it gets a 2xx answer or runs out of allowance. Each
// pass of the loop waits for the shared throttle, sends, then sorts the result into success, a
// replaced URL, a shared rate-limit wait or a counted failure. Failures draw on separate
// allowances: one URL refresh, a number of rate-limit backoffs, and the attempts that all other
// failures use up.
HeaderList octet_stream_headers() { return {{"content-type", "application/octet-stream"}}; }

// Doubles from 1 s: 0 gives 1000 ms, 3 gives 8000 ms, and from 5 on 32000 is cut to 30000 ms.
// Clamping the shift keeps a large count from overflowing it.
Duration rate_limit_backoff(std::uint64_t backoffs) {
  return Duration::from_millis(std::min<std::uint64_t>(1000ull << std::min<std::uint64_t>(backoffs, 5), 30000));
}

asio::awaitable<VolumeResult<TransportResponse>> VolumeClient::signed_request_with_retry(
    std::string_view label, SignedRequest request, UrlRefresher refresh,
    SignedRetryPolicy policy) const {
  // A configured 0 still sends the request once.
  const std::uint64_t max_attempts = std::max<std::uint64_t>(policy.max_chunk_retries, 1);
  std::string url = std::move(request.url);
  std::uint64_t attempts = 0;
  std::uint64_t rate_limit_backoffs = 0;
  bool refreshed = false;
  std::optional<VolumeClientError> last_error;
  for (;;) {
    if (attempts >= max_attempts) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return std::unexpected(VolumeClientError::transport(std::format("{} failed without status", label)));
    }
    // Waited for before every send, resends included, so a backoff another request reported also
    // delays this one.
    if (policy.throttle) co_await policy.throttle->wait_turn();
    VolumeResult<TransportResponse> sent =
        request.method == TransportMethod::kPut && request.body
            ? co_await transport_.upload_signed_url(url, request.headers, request.body)
            : co_await transport_.request_signed_url(request.method, url, request.headers, request.body);
    if (!sent) {
      last_error = signed_request_transport_error(label, request.method, std::move(sent.error()));
    } else {
      const std::uint16_t status = sent->status;
      if (status >= 200 && status <= 299) co_return std::move(*sent);
      // One refresh per call and not counted as an attempt; a second such status falls through to
      // the counted failures below.
      if ((status == 400 || status == 401 || status == 403) && !refreshed) {
        log::warn(kLogTarget, "{} signed URL rejected status={} refreshing", label, status);
        refreshed = true;
        VolumeResult<std::string> fresh = co_await refresh();
        if (!fresh) co_return std::unexpected(std::move(fresh.error()));
        url = std::move(*fresh);
        continue;
      }
      // Without a throttle a 429 is an ordinary counted failure. With one it leaves `attempts`
      // alone: a maximum of 8 allows eight backoffs, and the ninth 429 fails.
      if (status == 429 && policy.throttle) {
        if (rate_limit_backoffs >= policy.max_rate_limit_backoffs) {
          co_return std::unexpected(VolumeClientError::transport(std::format(
              "{} failed: HTTP {} after {} rate-limit backoffs", label, status, rate_limit_backoffs)));
        }
        const Duration backoff = sent->retry_after.value_or(rate_limit_backoff(rate_limit_backoffs));
        log::warn(kLogTarget, "{} rate limited status={} backoff_ms={}", label, status, backoff.as_millis());
        // No sleep here: every request of the operation waits for the
        // same moment at the top of its loop.
        policy.throttle->observe_rate_limit(backoff);
        ++rate_limit_backoffs;
        continue;
      }
      // Counted like other failures, but the server's retry_after, when present, replaces the
      // computed delay.
      if (status == 503) {
        ++attempts;
        if (attempts >= max_attempts) {
          co_return std::unexpected(VolumeClientError::transport(
              std::format("{} failed: HTTP 503 after {} attempts", label, attempts)));
        }
        const Duration delay =
            sent->retry_after.value_or(jittered_retry_delay(Duration::from_millis(250 * attempts), url, attempts));
        log::warn(kLogTarget, "{} unavailable attempt={}/{} backoff_ms={}", label, attempts, max_attempts,
                  delay.as_millis());
        co_await platform::sleep(delay);
        continue;
      }
      // The body is never read into the text: it may echo the URL.
      last_error = VolumeClientError::transport(std::format("{} failed: HTTP {}", label, status));
    }
    ++attempts;
    // No sleep after the last attempt: with 3 attempts the base delays are 250 and 500 ms, then
    // the loop's top returns `last_error`.
    if (attempts < max_attempts) {
      co_await platform::sleep(jittered_retry_delay(Duration::from_millis(250 * attempts), url, attempts));
    }
  }
}

}  // namespace zorbe::volume
