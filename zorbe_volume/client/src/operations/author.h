// The commit author of a client family (client.h, "Uploads and commits"):
// the session's configured author, else an agent identity from the
// who-am-i endpoint, looked up once and shared by every clone of the
// client.
//
// Thread safety: the cache's lock guards one lookup or update, never a
// suspension; resolve may run from any number of threads at once.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/channel.h"
#include "zorbe/volume/client.h"

namespace zorbe::volume {

class CommitAuthor {
 public:
  // The session's configured author when set (even empty; the cache is
  // not touched); else the cached outcome; else one GET of
  // "{base_url}/v1/who-am-i" with the session's headers (one resend after
  // a 401 when the session replaced its token), whose outcome, also "no
  // author", is cached unless another call stored first. Never fails.
  asio::awaitable<std::optional<std::string>> resolve(const Channel& channel);

 private:
  std::mutex mutex_;
  // Outer: whether a lookup has stored its outcome; inner: the author.
  std::optional<std::optional<std::string>> value_;
};

// CommitAuthor::resolve of the client's author cache over its channel.
asio::awaitable<std::optional<std::string>> resolve_commit_author(const VolumeClient& client);

// "zorbe:{env_id}:agent:{user}".
std::string agent_author_urn(std::string_view env_id, std::string_view user);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_
