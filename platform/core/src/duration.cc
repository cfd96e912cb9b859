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

std::string Duration::to_string() const {
  if (nanos_ == 0) return std::format("{}s", secs_);
  if (secs_ == 0) {
    if (nanos_ % 1'000'000 == 0) return std::format("{}ms", nanos_ / 1'000'000);
    if (nanos_ % 1000 == 0) return std::format("{}us", nanos_ / 1000);
    return std::format("{}ns", nanos_);
  }
  std::string frac = std::format("{:09}", nanos_);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::format("{}.{}s", secs_, frac);
}

}  // namespace zorbe::platform
