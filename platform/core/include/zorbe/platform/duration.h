// Duration: a span of time as unsigned 64-bit seconds plus nanoseconds
// (always below one second). Arithmetic saturates instead of wrapping, so a
// u64 millisecond input of any size, however it was added up, becomes a
// very long wait and never a negative, zero or wrapped one.
//
// Conversion to std::chrono (whose 64-bit signed nanosecond tick overflows
// after ~292 years) clamps to kMaxWait, about a century: longer waits are
// indistinguishable from "never" for a client process.
//
// Duration is a trivially copyable value type; all members are const and
// safe to call from any thread.

#ifndef ZORBE_PLATFORM_DURATION_H_
#define ZORBE_PLATFORM_DURATION_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace zorbe::platform {

class Duration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  static constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

  constexpr Duration() = default;
  // `nanos` beyond one second carry into the seconds, saturating.
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos) {
    std::uint64_t carry = nanos / kNanosPerSec;
    nanos_ = nanos % kNanosPerSec;
    if (secs > kU64Max - carry) {
      *this = max();
    } else {
      secs_ = secs + carry;
    }
  }

  static constexpr Duration zero() { return Duration(); }
  static constexpr Duration max() {
    Duration d;
    d.secs_ = kU64Max;
    d.nanos_ = kNanosPerSec - 1;
    return d;
  }
  static constexpr Duration from_secs(std::uint64_t s) { return Duration(s, 0); }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000);
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return Duration(us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000);
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration(ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec));
  }
  // Negative chrono durations become zero.
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? zero() : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr std::uint32_t subsec_millis() const { return nanos_ / 1'000'000; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole milliseconds, saturating at 2^64 - 1.
  constexpr std::uint64_t as_millis() const {
    if (secs_ > kU64Max / 1000) return kU64Max;
    const std::uint64_t whole = secs_ * 1000;
    return whole > kU64Max - subsec_millis() ? kU64Max : whole + subsec_millis();
  }
  // Whole nanoseconds, saturating at 2^64 - 1.
  constexpr std::uint64_t as_nanos() const {
    if (secs_ > kU64Max / kNanosPerSec) return kU64Max;
    const std::uint64_t whole = secs_ * kNanosPerSec;
    return whole > kU64Max - nanos_ ? kU64Max : whole + nanos_;
  }

  constexpr Duration saturating_add(Duration o) const {
    std::uint32_t n = nanos_ + o.nanos_;  // < 2e9, fits
    std::uint64_t carry = n / kNanosPerSec;
    if (secs_ > kU64Max - o.secs_ || secs_ + o.secs_ > kU64Max - carry) return max();
    Duration d;
    d.secs_ = secs_ + o.secs_ + carry;
    d.nanos_ = n % kNanosPerSec;
    return d;
  }
  // Zero when `o` is longer than this.
  constexpr Duration saturating_sub(Duration o) const {
    if (*this <= o) return zero();
    Duration d;
    if (nanos_ >= o.nanos_) {
      d.secs_ = secs_ - o.secs_;
      d.nanos_ = nanos_ - o.nanos_;
    } else {
      d.secs_ = secs_ - o.secs_ - 1;
      d.nanos_ = nanos_ + kNanosPerSec - o.nanos_;
    }
    return d;
  }
  constexpr Duration saturating_mul(std::uint64_t k) const {
    if (k == 0 || is_zero()) return zero();
    // nanos_ * k may exceed 64 bits; split k to keep every product exact.
    unsigned __int128 total_nanos =
        static_cast<unsigned __int128>(nanos_) * k;
    unsigned __int128 total_secs =
        static_cast<unsigned __int128>(secs_) * k + total_nanos / kNanosPerSec;
    if (total_secs > kU64Max) return max();
    Duration d;
    d.secs_ = static_cast<std::uint64_t>(total_secs);
    d.nanos_ = static_cast<std::uint32_t>(total_nanos % kNanosPerSec);
    return d;
  }

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr std::strong_ordering operator<=>(Duration a, Duration b) {
    if (auto c = a.secs_ <=> b.secs_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

  // The longest wait handed to a clock or timer (~100 years).
  static constexpr std::uint64_t kMaxWaitSecs = 100ull * 366 * 24 * 3600;
  static constexpr Duration max_wait() { return from_secs(kMaxWaitSecs); }

  // This duration as a steady-clock duration, clamped to max_wait().
  constexpr std::chrono::steady_clock::duration to_chrono() const {
    Duration d = *this < max_wait() ? *this : max_wait();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(static_cast<std::int64_t>(d.secs_)) +
        std::chrono::nanoseconds(d.nanos_));
  }
  // The point `*this` after `from`, clamped to a far-future point rather
  // than overflowing the clock's representation.
  std::chrono::steady_clock::time_point deadline_from(
      std::chrono::steady_clock::time_point from) const;
  // deadline_from(steady_clock::now()).
  std::chrono::steady_clock::time_point deadline() const;

  // The largest unit that fits (s, ms, \u00b5s, ns) with trailing fraction
  // zeros removed: "30s", "1.5s", "250ms", "1.5ms", "2.000000005s", "0ns".
  // Part of messages users read.
  std::string to_string() const;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_DURATION_H_
