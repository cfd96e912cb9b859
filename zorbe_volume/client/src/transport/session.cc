/*
 * Holds a bearer token that many calls can read at once and replaces it when a server rejects it.
 * headers reads the token under a shared lock, and refresh_rejected swaps it under a unique one,
 * after an async lock has put competing replacements in a queue. The token mutex is never held
 * across a suspension; only the async lock is.
 */
#include "zorbe/volume/session.h"

#include <exception>
#include <format>
#include <mutex>

#include "transport/errors.h"
#include "transport/wire.h"

namespace zorbe::volume {

asio::awaitable<VolumeResult<void>> Session::refresh() const { co_return VolumeResult<void>(); }

BearerSession::BearerSession(std::string token)
    : token_(std::make_shared<TokenCell>()),
      refresh_lock_(std::make_shared<platform::AsyncMutex>()) {
  token_->token = std::move(token);
}

BearerSession BearerSession::with_token_refresher(TokenRefresher refresher) const {
  BearerSession session = *this;
  session.token_refresher_ = std::make_shared<const TokenRefresher>(std::move(refresher));
  return session;
}

HeaderList BearerSession::headers() const {
  HeaderList out;
  // Room for the three headers that may precede the extra ones.
  out.reserve(extra_headers.size() + 3);
  {
    std::shared_lock lock(token_->mutex);
    out.emplace_back("authorization", std::format("Bearer {}", token_->token));
  }
  if (env_id) out.emplace_back("x-zorbe-env-id", *env_id);
  if (server) out.emplace_back("x-zorbe-server", *server);
  out.insert(out.end(), extra_headers.begin(), extra_headers.end());
  return out;
}

asio::awaitable<VolumeResult<bool>> BearerSession::refresh_rejected(HeaderList rejected) const {
  if (!token_refresher_) co_return false;
  // Keep the shared pieces alive for the whole replacement, whatever
  // happens to this copy of the session meanwhile.
  auto refresher = token_refresher_;
  auto cell = token_;
  auto lock = co_await refresh_lock_->lock();
  std::optional<std::string> current;
  {
    std::shared_lock read(cell->mutex);
    current = std::format("Bearer {}", cell->token);
  }
  // A different token means another caller replaced it while this one waited for the lock. If five
  // calls are rejected with the same token, the first runs the refresher and, once it succeeds,
  // the other four return here and just resend.
  if (current != authorization_header(rejected)) co_return true;
  // A placeholder that is never returned: the try block or the handler overwrites it, or the
  // cancellation leaves.
  VolumeResult<std::string> token = std::unexpected(VolumeClientError::transport(""));
  try {
    token = co_await (*refresher)();
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    token = std::unexpected(error_from_exception(std::current_exception()));
  }
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (token->empty()) {
    co_return std::unexpected(VolumeClientError::transport("token refresher returned an empty token"));
  }
  {
    std::unique_lock write(cell->mutex);
    cell->token = std::move(*token);
  }
  co_return true;
}

}  // namespace zorbe::volume
