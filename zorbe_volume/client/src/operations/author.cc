// Commit author resolution: the configured author, else an agent identity
// from the who-am-i endpoint, looked up once per client family.

#include <format>
#include <new>

#include "zorbe/platform/log.h"
#include "operations/author.h"
#include "operations/operations.h"
#include "transport/errors.h"
#include "transport/exchange.h"
#include "transport/wire.h"
#include "transport/log_target.h"

namespace zorbe::volume {
namespace log = platform::log;

std::string agent_author_urn(std::string_view env_id, std::string_view user) {
  return std::format("zorbe:{}:agent:{}", env_id, user);
}

namespace {

asio::awaitable<std::optional<std::string>> who_am_i(const Channel& channel) {
  // Trailing slashes are dropped so that a base ending in "//" still gives a single slash before
  // "v1".
  std::string_view base = channel.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::format("{}/v1/who-am-i", base);
  const BearerSession& session = channel.session;
  if (!co_await session.refresh()) co_return std::nullopt;
  // The headers are kept in a variable because, after a 401, the exact set that was refused is
  // handed to refresh_rejected.
  HeaderList headers = session.headers();
  auto answer = co_await short_exchange(channel.transport, TransportMethod::kGet, url, headers, nullptr);
  if (answer && answer->status == 401) {
    // Two levels of outcome: a failed refresh ends the lookup, while a successful one that
    // replaced nothing leaves the 401 in answer, and the status check below turns it into no
    // author. A second 401 after the resend ends the same way.
    auto replaced = co_await session.refresh_rejected(std::move(headers));
    if (!replaced) co_return std::nullopt;
    if (*replaced) {
      answer = co_await short_exchange(channel.transport, TransportMethod::kGet, url, session.headers(), nullptr);
    }
  }
  if (!answer) co_return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    log::debug(kLogTarget, "who-am-i returned status {}", answer->status);
    co_return std::nullopt;
  }
  const std::string_view body = platform::as_text(*answer->body);
  std::optional<std::string> user = json_string_field(body, "user");
  if (!user) co_return std::nullopt;
  // The session's own env_id wins; the response's field is consulted only when the session has
  // none.
  std::optional<std::string> env_id = session.env_id;
  if (!env_id) env_id = json_string_field(body, "environment_id");
  // An empty part would produce a malformed name such as "zorbe::agent:u", so it counts as no
  // author.
  if (!env_id || env_id->empty() || user->empty()) co_return std::nullopt;
  co_return agent_author_urn(*env_id, *user);
}

}  // namespace

asio::awaitable<std::optional<std::string>> CommitAuthor::resolve(const Channel& channel) {
  if (channel.session.commit_author) co_return channel.session.commit_author;
  {
    // The scope ends before the co_await below, since a coroutine may resume on another thread and
    // a std::mutex must be unlocked by the thread that locked it. Concurrent first calls can
    // therefore each perform a lookup.
    std::lock_guard lock(mutex_);
    if (value_) co_return *value_;
  }
  std::optional<std::string> author;
  // Cancellation is rethrown before the cache is written, so a cancelled lookup leaves value_
  // unset and a later call tries again.
  try {
    author = co_await who_am_i(channel);
  } catch (...) {
    // A lookup that cannot complete means no author, never a failed commit.
    if (is_cancellation(std::current_exception())) throw;
    author.reset();
  }
  // Copying the string into the cache can run out of memory; the author found is then still
  // returned, just not remembered.
  try {
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(author);
  } catch (const std::bad_alloc&) {
  }
  co_return author;
}

asio::awaitable<std::optional<std::string>> resolve_commit_author(const VolumeClient& client) {
  co_return co_await commit_author_of(client).resolve(channel_of(client));
}

}  // namespace zorbe::volume
