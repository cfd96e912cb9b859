// The commit identity of a prepared file set (prepare_files itself is
// public, in zorbe/volume/upload_files.h).
//
// Thread safety: pure.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_PREPARE_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_PREPARE_H_

#include <string>
#include <string_view>
#include <vector>

#include "zorbe/volume/error.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

// The commit identity of a file set: BLAKE3 over
//   "zorbe.source-code-file-tree.v2" 0x00, u64 len + ref name,
//   then per file in bytewise path order: u64 len + path, the 32-byte
//   content hash, u64 size, 0x01 + u32 mode or 0x00
// (numbers big-endian). Refuses, as kRpc invalid_argument, invalid,
// duplicate and nested paths, missing or inline content and hash texts
// that are not 64 hexadecimal digits. Deterministic; no I/O.
VolumeResult<std::string> file_tree_commit_id(std::string_view ref_name, const std::vector<UploadedFile>& files);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_PREPARE_H_
