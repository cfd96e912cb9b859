// The commit author's name as the who-am-i lookup of
// VolumeClient::resolve_commit_author builds it.
//
// Thread safety: pure.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_

#include <string>
#include <string_view>

namespace zorbe::volume {

// "zorbe:{env_id}:agent:{user}".
std::string agent_author_urn(std::string_view env_id, std::string_view user);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_AUTHOR_H_
