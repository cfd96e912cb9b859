/*
 * Builds bearer header values and puts them on outgoing calls. bearer_header_value() validates and
 * wraps a token, the slot guards the current value with a reader-writer lock, and the interceptors
 * write such values into call metadata through set_metadata().
 */
#include "zorbe/service_auth/working_token.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "zorbe/platform/text.h"

namespace zorbe::service_auth {

std::optional<platform::Secret> bearer_header_value(std::string_view token) {
  if (!platform::is_printable_ascii(token)) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  std::string value;
  // Sized once, so growing leaves no copy of the token in freed memory.
  value.reserve(kScheme.size() + token.size());
  value.append(kScheme).append(token);
  return platform::Secret(std::move(value));
}

// Keys are compared byte for byte. The new entry goes to the end, so a list that starts empty ends
// up with authorization first.
void set_metadata(HeaderList& metadata, std::string_view key, std::string value) {
  std::erase_if(metadata, [&](const auto& entry) { return entry.first == key; });
  metadata.emplace_back(std::string(key), std::move(value));
}

platform::Secret WorkingTokenSlot::get() const {
  std::shared_lock guard(lock_);
  // The copy is made before the guard is released, so set() cannot swap the value halfway through.
  return value_;
}

void WorkingTokenSlot::set(platform::Secret header_value) {
  {
    std::unique_lock guard(lock_);
    std::swap(value_, header_value);
  }
  // `header_value` now holds the previous token, wiped here outside the lock.
}

void BearerInterceptor::call(HeaderList& metadata) const {
  set_metadata(metadata, "authorization", std::string(header_.expose()));
  set_metadata(metadata, kServerHeader, std::string(kServerValue));
}

std::expected<void, platform::GrpcStatus> WorkingTokenInterceptor::call(
    HeaderList& metadata) const {
  // One copy serves both the check and the header; on refusal metadata is left untouched.
  platform::Secret token = slot_->get();
  if (token.empty()) {
    return std::unexpected(platform::GrpcStatus{platform::StatusCode::kUnauthenticated,
                                                "working token not yet available", {}, {}});
  }
  set_metadata(metadata, "authorization", std::string(token.expose()));
  set_metadata(metadata, kServerHeader, std::string(kServerValue));
  return {};
}

}  // namespace zorbe::service_auth
