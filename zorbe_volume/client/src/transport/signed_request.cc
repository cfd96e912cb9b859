// The signed object-store request policy (contract in signed_request.h).

#include <algorithm>
#include <format>

#include "zorbe/platform/log.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/runtime.h"
#include "transport/log_target.h"
#include "transport/signed_request.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {
namespace log = platform::log;

VolumeClientError signed_request_transport_error(std::string_view label, TransportMethod method,
                                                 VolumeClientError error) {
  if (!error.is_transport()) return error;
  const std::string& text = error.message();
  std::string_view verb = method == TransportMethod::kGet   ? "download"
                          : method == TransportMethod::kPut ? "upload"
                                                            : "make a request";
  std::string_view reason =
      text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos
          ? "The browser blocked the object-store request before receiving a response. This is "
            "usually caused by object-store configuration, a browser network policy, or an "
            "expired signed URL"
          : "The object-store request failed before receiving a response";
  // text still points into error, so the new message has to be formatted before error goes away.
  return VolumeClientError::transport(
      std::format("{}. Client error: {} failed while trying to {}. Original error: {}", reason,
                  label, verb, text));
}

HeaderList octet_stream_headers() { return {{"content-type", "application/octet-stream"}}; }

Duration rate_limit_backoff(std::uint64_t backoffs) {
  // The count is of earlier backoffs and so already starts at 0: 0 gives 1 s, 3 gives 8 s, and 5
  // would give 32 s but is capped at 30 s.
  return platform::capped_exponential(Duration::from_secs(1), Duration::from_secs(30), backoffs);
}

// Changes nothing outside itself: it takes the tally before this answer and returns the one after
// it, which the caller must store for the next call.
SignedRetryStep signed_retry_step(std::string_view label, TransportMethod method, const SignedRetryPolicy& policy,
                                  SignedRetryTally tally, std::string_view url,
                                  const VolumeResult<TransportResponse>& sent) {
  SignedRetryStep step{VolumeRetryDecision::done(), tally, std::nullopt, false};
  // Reads the count through step, so it must run after attempts was incremented. The first failure
  // then has a base of 250 ms and the second one of 500 ms.
  auto jittered = [&] {
    return platform::jittered_retry_delay(Duration::from_millis(250).saturating_mul(step.tally.attempts), url,
                                step.tally.attempts);
  };
  if (sent) {
    const std::uint16_t status = sent->status;
    if (status >= 200 && status <= 299) return step;
    if (status == 429 && policy.throttle) {
      // Compares the count before this answer: with a limit of 2, two 429s are absorbed and the
      // third fails. A limit of 0 fails on the first.
      if (tally.rate_limit_backoffs >= policy.max_rate_limit_backoffs) {
        step.decision = VolumeRetryDecision::fail(VolumeClientError::transport(std::format(
            "{} failed: HTTP {} after {} rate-limit backoffs", label, status, tally.rate_limit_backoffs)));
        return step;
      }
      // Uses the tally from before the increment, so the first backoff without a retry-after is 1
      // s.
      step.rate_limit = sent->retry_after.value_or(rate_limit_backoff(tally.rate_limit_backoffs));
      ++step.tally.rate_limit_backoffs;
      // Zero, because the wait happens in the throttle before the next send; a delay here would be
      // added to it.
      step.decision = VolumeRetryDecision::retry_after(Duration::zero());
      return step;
    }
    ++step.tally.attempts;
    if (status == 503) {
      // With max_chunk_retries at 3, the first two failures lead to a retry and the third ends the
      // call. A setting of 0 still allows one attempt.
      if (step.tally.attempts >= policy.max_attempts()) {
        step.decision = VolumeRetryDecision::fail(VolumeClientError::transport(
            std::format("{} failed: HTTP 503 after {} attempts", label, step.tally.attempts)));
      } else {
        step.unavailable = true;
        step.decision = VolumeRetryDecision::retry_after(sent->retry_after.value_or(jittered()));
      }
      return step;
    }
    // The body is never read into the text: it may echo the URL.
    step.decision = step.tally.attempts >= policy.max_attempts()
                        ? VolumeRetryDecision::fail(
                              VolumeClientError::transport(std::format("{} failed: HTTP {}", label, status)))
                        : VolumeRetryDecision::retry_after(jittered());
    return step;
  }
  // A send failure of any kind is retried until the attempts run out; the kind matters only for
  // the final text, which is rewritten for transport errors alone.
  ++step.tally.attempts;
  step.decision = step.tally.attempts >= policy.max_attempts()
                      ? VolumeRetryDecision::fail(signed_request_transport_error(label, method, sent.error()))
                      : VolumeRetryDecision::retry_after(jittered());
  return step;
}

asio::awaitable<VolumeResult<TransportResponse>> signed_request_with_retry(
    const HttpTransport& transport, std::string_view label, SignedRequest request, UrlRefresher refresh,
    SignedRetryPolicy policy) {
  using Sent = VolumeResult<TransportResponse>;
  // The lambdas below share this variable by reference, so a refreshed URL serves all later
  // attempts and also enters their jitter.
  std::string url = std::move(request.url);
  // Covers the whole call, not one attempt: a rejection after the refresh goes to
  // signed_retry_step and uses up an attempt.
  bool refreshed = false;
  SignedRetryTally tally;
  // The lambda coroutines reach their captures through the closure objects, so these stay named
  // locals of this frame, which outlives every send.
  auto send = [&]() -> asio::awaitable<Sent> {
    if (policy.throttle) co_await policy.throttle->wait_turn();
    if (request.method == TransportMethod::kPut && request.body) {
      co_return co_await upload_signed_url(transport, url, request.headers, request.body);
    }
    co_return co_await request_signed_url(transport, request.method, url, request.headers, request.body, std::nullopt,
                                                    request.short_exchange);
  };
  // One attempt is a send, resent at once with a fresh URL after the
  // call's first rejection. The outer error is the refresh's own, which
  // ends the call whatever its kind.
  auto attempt = [&](std::uint64_t) -> asio::awaitable<VolumeResult<Sent>> {
    Sent sent = co_await send();
    if (refreshed || !sent || (sent->status != 400 && sent->status != 401 && sent->status != 403)) {
      // In-place construction stores the send's result, failures included, as the value of the
      // outer result. An inner error is thus judged by the retry policy instead of ending the
      // call.
      co_return VolumeResult<Sent>(std::in_place, std::move(sent));
    }
    log::warn(kLogTarget, "{} signed URL rejected status={} refreshing", label, sent->status);
    refreshed = true;
    ZORBE_CO_TRY(fresh, co_await refresh());
    url = std::move(*fresh);
    co_return VolumeResult<Sent>(std::in_place, co_await send());
  };
  auto classify = [&](std::uint64_t, const VolumeResult<Sent>& outcome) {
    // Only a failed refresh gives an outer error. It must be caught before the outcome is
    // dereferenced below.
    if (!outcome) return VolumeRetryDecision::done();
    SignedRetryStep step = signed_retry_step(label, request.method, policy, tally, url, *outcome);
    // Carries the counts over to the next answer; without this the limits would never be reached.
    tally = step.tally;
    if (step.rate_limit) {
      log::warn(kLogTarget, "{} rate limited status={} backoff_ms={}", label, (*outcome)->status,
                step.rate_limit->as_millis());
      // No sleep here: every request of the operation waits for the same
      // moment before its next send.
      policy.throttle->observe_rate_limit(*step.rate_limit);
    } else if (step.unavailable) {
      log::warn(kLogTarget, "{} unavailable attempt={}/{} backoff_ms={}", label, tally.attempts,
                policy.max_attempts(), step.decision.delay().as_millis());
    }
    return step.decision;
  };
  ZORBE_CO_TRY(done, co_await platform::retry_loop(attempt, classify));
  // A send result gets this far only as a 2xx answer, because signed_retry_step answers everything
  // else with a retry or a fail.
  co_return std::move(*done);
}

}  // namespace zorbe::volume
