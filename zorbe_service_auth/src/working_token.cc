#include "zorbe/service_auth/working_token.h"

#include <algorithm>
#include <mutex>

#include "zorbe/platform/secret.h"

namespace zorbe::service_auth {

void wipe(std::string& text) {
  platform::secure_zero(text.data(), text.size());
  text.clear();
}

void set_metadata(HeaderList& metadata, std::string_view key, std::string value) {
  std::erase_if(metadata, [&](const auto& entry) { return entry.first == key; });
  metadata.emplace_back(std::string(key), std::move(value));
}

std::optional<std::string> WorkingTokenSlot::get() const {
  std::shared_lock guard(lock_);
  return value_;
}

void WorkingTokenSlot::set(std::string header_value) {
  std::optional<std::string> previous;
  {
    std::unique_lock guard(lock_);
    previous = std::exchange(value_, std::move(header_value));
  }
  if (previous) wipe(*previous);
}

void BearerInterceptor::call(HeaderList& metadata) const {
  set_metadata(metadata, "authorization", header_);
  set_metadata(metadata, kServerHeader, std::string(kServerValue));
}

std::expected<void, platform::GrpcStatus> WorkingTokenInterceptor::call(
    HeaderList& metadata) const {
  auto token = slot_->get();
  if (!token) {
    return std::unexpected(platform::GrpcStatus{platform::StatusCode::kUnauthenticated,
                                                "working token not yet available", {}, {}});
  }
  set_metadata(metadata, "authorization", std::move(*token));
  set_metadata(metadata, kServerHeader, std::string(kServerValue));
  return {};
}

}  // namespace zorbe::service_auth
