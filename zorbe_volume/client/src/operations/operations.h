// What the plain operations share with the rest of the client: the parts
// of a VolumeClient that its layers reach (defined in client.cc) and the
// committed-version rule.
//
// Thread safety: pure; the parts as VolumeClient.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_OPERATIONS_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_OPERATIONS_H_

#include <optional>
#include <string_view>

#include "zorbe/volume/client.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

// The client's channel (transport/channel.h): what the Connect call path
// takes.
const Channel& channel_of(const VolumeClient& client);
// The client's commit-author cache (operations/author.h).
CommitAuthor& commit_author_of(const VolumeClient& client);

// The version of a status that landed with the expected commit id: none
// for no status or a result other than committed; kDecode "committed file
// set has no version" or "committed version has an unexpected commit
// identity" for a committed status that lacks it or names another commit.
VolumeResult<std::optional<v2::VersionInfo>> committed_version(const v2::CommitStatus* status,
                                                               std::string_view expected_commit_id);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_OPERATIONS_H_
