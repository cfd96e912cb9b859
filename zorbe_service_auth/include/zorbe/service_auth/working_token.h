// The shared working-token slot and the two request interceptors of service
// authentication.
//
// WorkingTokenSlot holds the prepared `authorization` value ("Bearer " and the
// current working token), empty until the first successful exchange. The
// refresh task is its only writer; every authenticated call reads it. Readers
// and the writer meet under a reader-writer lock held only to copy or swap
// one value, so a reader gets either the old or the new value, whole.
//
// BearerInterceptor puts the exchange token on auth requests;
// WorkingTokenInterceptor puts the working token on remote calls. Both set
// exactly one `authorization` and one `x-zorbe-server` ("tarvex") entry,
// replacing entries already present.
//
// All three are safe to use from any number of threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zorbe/platform/grpc/status.h"

namespace zorbe::service_auth {

using platform::HeaderList;

inline constexpr std::string_view kServerHeader = "x-zorbe-server";
inline constexpr std::string_view kServerValue = "tarvex";

// Overwrites `text` with zeros and empties it.
void wipe(std::string& text);

// Sets `key` to `value` in `metadata`, removing every other value of `key`.
void set_metadata(HeaderList& metadata, std::string_view key, std::string value);

class WorkingTokenSlot {
 public:
  std::optional<std::string> get() const;
  // Replaces the held value; the previous one is overwritten before release.
  void set(std::string header_value);

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::string> value_;
};

class BearerInterceptor {
 public:
  explicit BearerInterceptor(std::string header) : header_(std::move(header)) {}
  void call(HeaderList& metadata) const;

 private:
  std::string header_;  // "Bearer " + exchange token
};

class WorkingTokenInterceptor {
 public:
  explicit WorkingTokenInterceptor(std::shared_ptr<WorkingTokenSlot> slot) : slot_(std::move(slot)) {}

  // Sets the two entries from the slot, or refuses with Unauthenticated
  // "working token not yet available" while the slot is empty.
  std::expected<void, platform::GrpcStatus> call(HeaderList& metadata) const;

 private:
  std::shared_ptr<WorkingTokenSlot> slot_;
};

}  // namespace zorbe::service_auth
