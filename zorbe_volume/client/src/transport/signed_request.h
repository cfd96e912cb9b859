// The retry, refresh and throttle policy of signed object-store requests.
//
// Every upload or download through a signed URL runs under
// signed_request_with_retry, on the client's transport, with a label ("upload chunk",
// "upload pack", "upload intent", "download pack", "download chunk") that
// names it in log lines and error texts, a way to a fresh URL, and the
// limits below. By the status of each answer:
//   2xx                 done.
//   400/401/403, once   warn "{label} signed URL rejected status={} refreshing",
//                       fetch a fresh URL (its error ends the call) and resend
//                       at once, no attempt counted.
//   429 with a throttle warn "{label} rate limited status={} backoff_ms={}" and
//                       move the throttle by retry-after, else by
//                       rate_limit_backoff(n); no attempt counted; after
//                       max_rate_limit_backoffs of them it fails.
//   503                 an attempt; warn "{label} unavailable attempt={}/{}
//                       backoff_ms={}" and wait retry-after or the jittered
//                       delay; the last attempt fails "... after {} attempts".
//   anything else       (a second rejection, a 429 without throttle, a send
//                       failure) an attempt, recorded as the last error, a
//                       silent jittered wait, and the last error when the
//                       attempts are used up.
// The jittered delay after attempt n is
// platform::jittered_retry_delay(250 ms * n, current URL, n). Attempts are
// max(max_chunk_retries, 1). The throttle is
// waited on before every send; only uploads have one.
//
// The call runs in platform::retry_loop: one loop attempt is a send (with
// the refresh and its resend, like connect_unary_once), and
// signed_retry_step judges its answer. The loop's attempt number counts
// sends; the policy keeps its own tallies, because refreshes and rate-limit
// backoffs use up no attempt.
//
// No URL, header or body ever reaches a log line or an error text.
//
// Thread safety: values; a Throttle may be shared by many concurrent calls.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_SIGNED_REQUEST_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_SIGNED_REQUEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/errors.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/throttle.h"
#include "zorbe/volume/error.h"
#include "transport/exchange.h"
#include "zorbe/volume/transport.h"

namespace zorbe::volume {

struct SignedRequest {
  TransportMethod method = TransportMethod::kGet;
  std::string url;
  HeaderList headers;    // sent unchanged on every attempt
  SharedBytes body;   // shared by every attempt, never copied; null: none
  // Small bodies both ways (platform::HttpRequest::short_exchange).
  bool short_exchange = false;
};

struct SignedRetryPolicy {
  std::uint64_t max_chunk_retries = 3;  // attempts: max(n, 1)
  std::shared_ptr<platform::Throttle> throttle;  // null for downloads and change lists
  std::uint64_t max_rate_limit_backoffs = 0;

  std::uint64_t max_attempts() const { return max_chunk_retries > 0 ? max_chunk_retries : 1; }
};

// What one call has used up so far.
struct SignedRetryTally {
  std::uint64_t attempts = 0;             // 503s, send failures, other statuses
  std::uint64_t rate_limit_backoffs = 0;  // 429s absorbed by the throttle

  friend bool operator==(const SignedRetryTally&, const SignedRetryTally&) = default;
};

// What an answer leads to. A rate-limited retry is immediate: its wait is
// the throttle's, moved by `rate_limit`.
struct SignedRetryStep {
  VolumeRetryDecision decision;
  SignedRetryTally tally;              // including this answer
  std::optional<Duration> rate_limit;  // a 429 absorbed: the throttle move
  bool unavailable = false;            // a 503 retried after decision.delay()

  friend bool operator==(const SignedRetryStep&, const SignedRetryStep&) = default;
};

// The table above for one answer `sent` (or send failure) of the request to
// `url`, given the tally before it. The one refresh after a first 400, 401
// or 403 happens in the send itself, so every rejection that reaches this
// function is an ordinary failure.
SignedRetryStep signed_retry_step(std::string_view label, TransportMethod method, const SignedRetryPolicy& policy,
                                  SignedRetryTally tally, std::string_view url,
                                  const VolumeResult<TransportResponse>& sent);

// Yields a fresh signed URL for the request being retried.
using UrlRefresher = std::function<asio::awaitable<VolumeResult<std::string>>()>;

// Sends `request` through `transport` under the table above. Yields the
// first 2xx answer.
asio::awaitable<VolumeResult<TransportResponse>> signed_request_with_retry(const HttpTransport& transport,
                                                                           std::string_view label,
                                                                           SignedRequest request, UrlRefresher refresh,
                                                                           SignedRetryPolicy policy);

// A kTransport error of a signed object-store request rewritten as
// "{reason}. Client error: {label} failed while trying to {verb}. Original
// error: {text}"; other kinds unchanged.
VolumeClientError signed_request_transport_error(std::string_view label, TransportMethod method,
                                                 VolumeClientError error);

// ("content-type", "application/octet-stream"): the headers of every
// object upload.
HeaderList octet_stream_headers();

// The throttle move after `backoffs` earlier rate-limit backoffs of one
// request when the answer named no retry-after:
// min(1000 * 2^min(backoffs, 5), 30000) ms.
Duration rate_limit_backoff(std::uint64_t backoffs);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_SIGNED_REQUEST_H_
