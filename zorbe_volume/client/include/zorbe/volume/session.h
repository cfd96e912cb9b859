// Session: where the volume client's Connect calls get their headers, and
// how they recover from a rejected bearer token.
//
// BearerSession is the one implementation. Its first four fields are plain
// values set by the owner after construction; the token, the refresh lock
// and the token refresher are shared by every copy of the session, so a
// token replaced through one copy is sent by all of them from the next
// request on, and replacements are single-flight across all copies.
//
//   headers()           authorization "Bearer {token}", x-zorbe-env-id (when
//                       set), x-zorbe-server (when set), then the extra
//                       headers as given; nothing is deduplicated.
//   refresh_rejected(h) given the headers a rejected request carried: true
//                       when a resend with fresh headers is worthwhile, false
//                       when no refresher is installed.
//
// Thread safety: a session may be used by any number of concurrent
// operations on any threads. The token sits behind a reader-writer lock
// that is never held across a suspension; `refresh_rejected` holds the
// asynchronous refresh lock while the refresher runs. Lock order: refresh
// lock, then the token's lock.

#ifndef ZORBE_VOLUME_SESSION_H_
#define ZORBE_VOLUME_SESSION_H_

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "zorbe/platform/sync.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/transport.h"

namespace zorbe::volume {

// Called with no arguments on whatever thread drives the calling
// operation; its operation yields the new token or an error.
using TokenRefresher = std::function<asio::awaitable<VolumeResult<std::string>>()>;

class Session {
 public:
  virtual ~Session() = default;

  // The headers of one request, in order.
  virtual HeaderList headers() const = 0;

  // Run before every Connect call; the default succeeds at once.
  virtual asio::awaitable<VolumeResult<void>> refresh() const;

  // See the file comment.
  virtual asio::awaitable<VolumeResult<bool>> refresh_rejected(HeaderList rejected) const = 0;
};

class BearerSession final : public Session {
 public:
  // Holds `token` exactly as given (the empty text included).
  explicit BearerSession(std::string token);

  // The same session with `refresher` installed in place of any previous
  // one (copies made earlier keep what they shared).
  BearerSession with_token_refresher(TokenRefresher refresher) const;

  HeaderList headers() const override;
  asio::awaitable<VolumeResult<bool>> refresh_rejected(HeaderList rejected) const override;

  bool has_token_refresher() const { return token_refresher_ != nullptr; }

  HeaderList extra_headers;
  std::optional<std::string> env_id;
  std::optional<std::string> server;
  std::optional<std::string> commit_author;

 private:
  struct TokenCell {
    mutable std::shared_mutex mutex;
    std::string token;
  };

  std::shared_ptr<TokenCell> token_;
  std::shared_ptr<platform::AsyncMutex> refresh_lock_;
  std::shared_ptr<const TokenRefresher> token_refresher_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_SESSION_H_
