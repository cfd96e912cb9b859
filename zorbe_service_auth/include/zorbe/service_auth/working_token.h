// The shared working-token slot and the two request interceptors of service
// authentication.
//
// WorkingTokenSlot holds the prepared `authorization` value ("Bearer " and the
// current working token) as a Secret, empty until the first successful
// exchange; a replaced value is wiped as it is released. The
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
#ifndef ZORBE_SERVICE_AUTH_WORKING_TOKEN_H_
#define ZORBE_SERVICE_AUTH_WORKING_TOKEN_H_

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zorbe/platform/grpc/status.h"
#include "zorbe/platform/secret.h"

namespace zorbe::service_auth {

using platform::HeaderList;

inline constexpr std::string_view kServerHeader = "x-zorbe-server";
inline constexpr std::string_view kServerValue = "tarvex";

// "Bearer " + `token`, or nothing when the token is not a printable ASCII
// header value.
std::optional<platform::Secret> bearer_header_value(std::string_view token);

// Sets `key` to `value` in `metadata`, removing every other value of `key`.
void set_metadata(HeaderList& metadata, std::string_view key, std::string value);

class WorkingTokenSlot {
 public:
  // A copy of the held value; empty before the first set.
  platform::Secret get() const;
  void set(platform::Secret header_value);

 private:
  mutable std::shared_mutex lock_;
  platform::Secret value_;
};

class BearerInterceptor {
 public:
  explicit BearerInterceptor(platform::Secret header) : header_(std::move(header)) {}
  void call(HeaderList& metadata) const;

 private:
  platform::Secret header_;  // "Bearer " + exchange token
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

#endif  // ZORBE_SERVICE_AUTH_WORKING_TOKEN_H_
