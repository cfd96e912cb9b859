// Downloads onto the local disk: VolumeClient::download_to_file and
// VolumeClient::download_to_directory (declared in client.h), and the path
// and metadata rules they share. Implemented in src/download/to_disk.cc.
//
// download_to_file(volume, path, local_path, version, config)
//   Creates the missing parent directories, then downloads into a new
//   temporary file beside `local_path` (exclusive create, mode 0600):
//   every piece is written at its offset by a positional write on the
//   runtime's blocking pool, pieces beyond the declared size are dropped and
//   the file is cut or zero-extended to exactly FileInfo.size. The file's
//   mode and modification time are applied through the open handle (so a
//   mode without owner-read still gets its time), and only then is the
//   temporary file renamed over `local_path`. Without a mode the file keeps
//   the mode of the file it replaces, or 0666 less the umask when new. On
//   any failure the temporary file is removed after every queued write has
//   ended: an existing local file is left unchanged. A `local_path` that is
//   a directory fails before anything is sent. A link at `local_path` is
//   replaced by the file, never written through.
//
// download_to_directory(volume, local_dir, version, config)
//   Lists the whole volume (every page; a page that hands back the cursor it
//   was given fails instead of looping), maps each volume path below
//   `local_dir` with safe_relative_path, and works on at most four entries
//   at a time in listing order (first failure in that order ends it):
//   regular files (kind 1) through download_to_file, directories (kind 2)
//   created; other kinds skipped. Directory modes and times are applied in
//   a final pass after every entry succeeded, deepest first, so a read-only
//   directory never blocks its own children and writing children never
//   moves its time. An empty volume creates nothing, not even `local_dir`.
//   `local_dir` is made and opened once, by the first entry that needs it,
//   and is followed if it is a link; everything below it (directories made,
//   parents walked, temporary files, renames, modes and times) resolves
//   beneath what it opened to. A link already in the tree is followed while
//   it stays beneath; one that leads out (an absolute link always does)
//   fails its entry with "volume path escapes download directory: {path}"
//   and nothing outside is created or changed.
//
// Every failure is a VolumeClientError; local failures are kTransport with
// the operating system's text ("{strerror} (os error {errno})").
//
// Thread safety: free functions are reentrant; downloads may run
// concurrently (they share nothing but the client).

#ifndef ZORBE_VOLUME_DOWNLOAD_H_
#define ZORBE_VOLUME_DOWNLOAD_H_

#include <ctime>
#include <filesystem>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

#include "zorbe/volume/error.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

// The volume path as a path relative to the download directory: '/'
// separates, empty and '.' components are dropped, a backslash is an
// ordinary character. A leading '/', any '..' component or a NUL byte fails
// with kTransport "volume path escapes download directory: {path}". The
// empty path gives the empty relative path (the directory itself).
VolumeResult<std::filesystem::path> safe_relative_path(std::string_view volume_path);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_DOWNLOAD_H_
