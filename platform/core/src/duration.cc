#include "zorbe/platform/duration.h"

#include <format>

namespace zorbe::platform {

std::chrono::steady_clock::time_point Duration::deadline_from(
    std::chrono::steady_clock::time_point from) const {
  using Clock = std::chrono::steady_clock;
  auto wait = to_chrono();
  // Leave headroom below the representable maximum: timer queues subtract
  // and add small amounts around expiry times.
  auto limit = Clock::time_point::max() - std::chrono::hours(24);
  if (from >= limit) return limit;
  if (wait > limit - from) return limit;
  return from + wait;
}

std::chrono::steady_clock::time_point Duration::deadline() const {
  return deadline_from(std::chrono::steady_clock::now());
}

namespace {

// The whole part, then the fraction of `frac_digits` digits without trailing
// zeros, then the unit.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int frac_digits,
                          std::string_view unit) {
  if (fraction == 0) return std::format("{}{}", whole, unit);
  std::string digits = std::format("{:0{}}", fraction, frac_digits);
  while (digits.back() == '0') digits.pop_back();
  return std::format("{}.{}{}", whole, digits, unit);
}

}  // namespace

std::string Duration::to_string() const {
  if (secs_ > 0) return with_fraction(secs_, nanos_, 9, "s");
  if (nanos_ >= 1'000'000) return with_fraction(nanos_ / 1'000'000, nanos_ % 1'000'000, 6, "ms");
  if (nanos_ >= 1'000) return with_fraction(nanos_ / 1'000, nanos_ % 1'000, 3, "\u00b5s");
  return std::format("{}ns", nanos_);
}

}  // namespace zorbe::platform
