// The operating system's file interface as the content layer uses it:
// status queries that follow links, positional reads into a given buffer
// and directory listings with entry types. Blocking calls; the callers run
// them on the runtime's blocking pool.
//
// Failures carry the operating system's text ("No such file or
// directory"); a path holding a NUL byte is refused before any call.
#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorbe/platform/bytes.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume::native {

// The size the status query reports (links followed).
VolumeResult<std::uint64_t> file_size(const std::string& path);

// Mode & 0o7777 and the modification time; nothing when the query fails.
std::optional<zorbe::volume::v2::FileMetadata> file_metadata(const std::string& path);

// Exactly `len` bytes at `offset` into `buffer`, which ends up exactly
// `len` bytes long: opens the file, reads positionally until the buffer is
// full ("unexpected end of file" when the file ends first) and closes it.
// A reused buffer at least that long is only shortened: neither
// reallocated nor cleared first. A range that cannot lie inside the file
// fails before the buffer grows. On failure its contents are unspecified.
VolumeResult<void> read_range_into(const std::string& path, std::uint64_t offset, std::uint64_t len,
                                   platform::Bytes& buffer);

enum class EntryType : std::uint8_t { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryType type;
  std::uint64_t size;  // regular files only: the status query's size
};

// The entries of one directory in listing order ("." and ".." left out),
// each regular file measured with a status query that follows links. A
// type the listing does not carry is looked up without following links.
VolumeResult<std::vector<DirEntry>> list_directory(const std::string& path);

}  // namespace zorbe::volume::native

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_
