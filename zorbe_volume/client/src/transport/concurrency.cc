/*
 * Paces requests and shapes failures for the volume client. The gate is one atomic millisecond
 * timestamp: observe_rate_limit moves it later, and wait_turn sleeps until the system clock
 * reaches it. Retry delays get a jitter computed from a hash, and exceptions and transport
 * failures become VolumeClientError values.
 */
#include "transport/concurrency.h"

#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "zorbe/platform/duration.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::volume {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with kU64Max - b detects overflow without computing a sum that could wrap.
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t unix_ms_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace

Duration unix_now() { return Duration::from_millis(unix_ms_now()); }

Duration elapsed_since(Duration started) { return unix_now().saturating_sub(started); }

asio::awaitable<void> Throttle::wait_turn() const {
  for (;;) {
    std::uint64_t now = unix_ms_now();
    std::uint64_t resume = resume_at_ms_.load(std::memory_order_acquire);
    // Past this test resume exceeds now, so the subtraction below cannot wrap. With resume 1500
    // and now 1000 it sleeps 500 ms, then reads both again.
    if (resume <= now) co_return;
    // Duration saturates and the runtime clamps the timer, so even 2^64 - 1
    // waits (practically) forever instead of wrapping to no wait at all.
    co_await platform::sleep(Duration::from_millis(resume - now));
  }
}

void Throttle::observe_rate_limit(Duration delay) {
  std::uint64_t target = saturating_add(unix_ms_now(), delay.as_millis());
  std::uint64_t current = resume_at_ms_.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop ends by storing target or by finding an equal
  // or later time already set. With 5000 stored, a target of 4000 writes nothing.
  while (current < target) {
    if (resume_at_ms_.compare_exchange_weak(current, target, std::memory_order_seq_cst)) return;
  }
}

// The same base, key and attempt give the same delay. A base of 1000 ms takes the hash modulo 251,
// giving 1000 to 1250 ms; below 4 ms the modulus is 1 and nothing is added.
Duration jittered_retry_delay(Duration base, std::span<const std::uint8_t> key, std::uint64_t attempt) {
  const std::uint64_t base_ms = base.as_millis();
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ull;
  };
  for (std::uint8_t byte : key) mix(byte);
  // Shifting feeds the lowest byte first whatever the machine's byte order, so the delay is the
  // same on every platform.
  for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(attempt >> (8 * i)));
  return Duration::from_millis(saturating_add(base_ms, h % (base_ms / 4 + 1)));
}

Duration jittered_retry_delay(Duration base, std::string_view key, std::uint64_t attempt) {
  return jittered_retry_delay(
      base,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
      attempt);
}

VolumeClientError signed_request_transport_error(std::string_view label, TransportMethod method,
                                                 VolumeClientError error) {
  if (!error.is_transport()) return error;
  const std::string& text = error.message();
  std::string_view verb = method == TransportMethod::kGet   ? "download"
                          : method == TransportMethod::kPut ? "upload"
                                                            : "make a request";
  // The wording depends on a case-sensitive search of the error text for either marker.
  std::string_view reason =
      text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos
          ? "The browser blocked the object-store request before receiving a response. This is "
            "usually caused by object-store configuration, a browser network policy, or an "
            "expired signed URL"
          : "The object-store request failed before receiving a response";
  return VolumeClientError::transport(
      std::format("{}. Client error: {} failed while trying to {}. Original error: {}", reason,
                  label, verb, text));
}

// The type behind an exception_ptr can be examined only by rethrowing it, so e must not be null.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

VolumeClientError error_from_exception(std::exception_ptr e) {
  try {
    // Handlers go from specific to general: std::system_error derives from std::exception, so the
    // reverse order would lose the separate cancellation message.
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return VolumeClientError::transport("internal error: out of memory");
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      return VolumeClientError::transport("operation cancelled");
    }
    return VolumeClientError::transport(std::string("internal error: ") + error.what());
  } catch (const std::exception& error) {
    return VolumeClientError::transport(std::string("internal error: ") + error.what());
  } catch (...) {
    return VolumeClientError::transport("internal error: unknown exception");
  }
}

}  // namespace zorbe::volume
