// The directory listing behind VolumeClient::download_to_directory (the
// disk downloads' contract is in client.h; their file-system steps are in
// content/local_files.h).
//
// Thread safety: as VolumeClient.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_TO_DISK_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_TO_DISK_H_

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/volume/client.h"

namespace zorbe::volume {

// Every entry of a recursive listing of the whole volume, page by page,
// in the order received.
asio::awaitable<VolumeResult<std::vector<v2::FileInfo>>> list_files_recursive(
    const VolumeClient& client, std::string volume, std::optional<v2::VersionSelector> version);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_TO_DISK_H_
