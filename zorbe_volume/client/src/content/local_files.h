// The local file system: every call the volume client makes to the
// operating system's file interface is here. Uploads query status, read at
// a position into a given buffer and list directories, each only of a
// regular file, and of what a directory walk found only beneath the walk's
// root without following a link; downloads create, write, truncate, stamp
// and rename files beneath a directory they hold open. Blocking calls; the
// callers run them on the runtime's blocking pool.
//
// Failures carry the operating system's text: as it is ("No such file or
// directory") for the reads, status queries and listings of uploads, as
// os_error gives it for downloads. What an upload finds other than it
// should fails with a text that names the path (see LocalFileSource). A
// path holding a NUL byte is refused before any call.
//
// Thread safety: the functions are reentrant; a FileHandle may be shared by
// concurrent positional writes and is closed once, by its last holder.
#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "zorbe/platform/bytes.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/upload_files.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume::local_fs {

namespace fs = std::filesystem;

// The size the status query reports (links followed), of a regular file
// only.
VolumeResult<std::uint64_t> file_size(const std::string& path);

// The size of a file a walk found, measured again where the walk found it;
// it must still be that file.
VolumeResult<std::uint64_t> found_file_size(const LocalFileSource& source);

// Mode & 0o7777 and the modification time; nothing when the query fails or
// finds other than a regular file (for a found file: other than the file
// the walk measured).
std::optional<zorbe::volume::v2::FileMetadata> file_metadata(const LocalFileSource& source);

// Exactly `len` bytes at `offset` into `buffer`, which ends up exactly
// `len` bytes long: opens the file, reads positionally until the buffer is
// full ("unexpected end of file" when the file ends first) and closes it.
// A reused buffer at least that long is only shortened: neither
// reallocated nor cleared first. A range that cannot lie inside the file
// fails before the buffer grows. On failure its contents are unspecified.
// The file is opened without blocking and checked before it is read, so
// that one swapped for a FIFO fails at once instead of waiting for a
// writer, and one swapped for a device is never read.
VolumeResult<void> read_range_into(const LocalFileSource& source, std::uint64_t offset, std::uint64_t len,
                                   platform::Bytes& buffer);

// The same range read block by block through `block` (not empty), each
// block handed to `use` as soon as it is read, while it is still in the
// processor's cache; nothing is kept. The same failures, found before the
// first block; a read that fails midway has handed on what came before it.
// Gives the metadata file_metadata would, from a status query of the file
// it read.
VolumeResult<std::optional<zorbe::volume::v2::FileMetadata>> read_range_through(
    const LocalFileSource& source, std::uint64_t offset, std::uint64_t len, std::span<std::uint8_t> block,
    const std::function<void(std::span<const std::uint8_t>)>& use);

enum class EntryType : std::uint8_t { kDirectory, kRegular, kOther };

struct DirEntry {
  std::string name;
  EntryType type;
  // Regular files only: what the status query found.
  std::uint64_t size;
  std::uint64_t device;
  std::uint64_t inode;
};

// The root of a walk, the caller's path as the system resolves it (links
// followed), held open.
VolumeResult<std::shared_ptr<const FileHandle>> open_walk_root(const std::string& path);

// The entries in listing order ("." and ".." left out) of the directory
// `relative` beneath `root` ("": the root), looked up without following a
// link; `shown` names it in errors. Each regular file is measured with a
// status query that follows no link, and must still be a regular file,
// not of /proc or the like. A type the listing does not carry is looked up
// without following links.
VolumeResult<std::vector<DirEntry>> list_directory(const FileHandle& root, const std::string& relative,
                                                   const std::string& shown);

// For tests: when set, called with a path below a walk's root before the
// walk lists the directory there, before it measures a file it listed, and
// before every later look-up of that file, so that a test can change the
// tree at that moment. Set and cleared only while no upload runs.
inline std::function<void(std::string_view relative)> before_walked_lookup;

// Whether the file can still be opened and read as reads open it: none
// when it can, else what failed ("open", or "read" for all after the open)
// and its text, without the path. Opens without blocking, so that a FIFO
// put in a file's place cannot stall the probe.
std::optional<std::pair<std::string_view, std::string>> probe_readable(const LocalFileSource& source);

// ---- Downloads ---------------------------------------------------------

// kTransport "{strerror} (os error {errno})"; an error_code of another
// category gives its own message.
VolumeClientError os_error(int code);
VolumeClientError os_error(const std::error_code& code);

// kTransport "volume path escapes download directory: {volume_path}".
VolumeClientError escapes(std::string_view volume_path);

// An open file or directory, closed when the last holder (the download, a
// write task, a step on the blocking pool) lets go.
struct FileHandle {
  explicit FileHandle(int fd) : fd(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};

// Writes all of `bytes` at `offset` without using or moving the file
// position, through a 256 KiB buffer of the calling thread. No retry on
// EINTR: a failed write fails the download.
VolumeResult<void> write_bytes_at(int fd, const platform::Bytes& bytes, std::uint64_t offset);

// Opens `rel` (empty: `root` itself) without leaving `root`: a link on the
// way is followed only while it stays beneath `root`, an absolute one never.
// Returns the descriptor, or -errno; -EXDEV means the path leads out.
// Where the system refuses openat2 (kernels before 5.6, some seccomp
// profiles), `rel` is opened one component at a time from `root` without
// following any link, and a link anywhere on the way, even one that stays
// inside, counts as leading out. Either way a `rel` of PATH_MAX bytes or
// more gives -ENAMETOOLONG before any look-up, and a component longer than
// the file system takes gives what the file system says (-ENAMETOOLONG).
int open_beneath(int root, const fs::path& rel, std::uint64_t flags);

// open_beneath following no link at all, not even one that stays beneath
// `root`: a link on the way gives -ELOOP, or -EXDEV where openat2 is
// refused.
int open_beneath_no_links(int root, const fs::path& rel, std::uint64_t flags);

// escapes(volume_path) for EXDEV, else os_error(code).
VolumeClientError beneath_error(int code, std::string_view volume_path);

// Makes the directory `rel` and its missing ancestors beneath `root` and
// returns it opened, as open_beneath finds it from `root`. The missing
// part is walked one component at a time, each plain directory from the
// one above it (the cost grows with the depth, not its square); a link on
// the way is looked up from `root` again, so that a link inside may lead
// anywhere inside. Fails as open_beneath does (a path too long, a link
// leading out) and with the system's text when a directory cannot be made.
VolumeResult<std::shared_ptr<FileHandle>> make_directories_beneath(const std::shared_ptr<FileHandle>& root,
                                                                   const fs::path& rel,
                                                                   std::string_view volume_path);

// The target of a directory download, made and opened by the first entry
// that needs it (an empty volume creates nothing) and then held open, so
// that every entry resolves beneath the same directory. The path is the
// caller's choice and is followed as the system resolves it.
class DownloadDirectory {
 public:
  explicit DownloadDirectory(fs::path path) : path_(std::move(path)) {}

  VolumeResult<std::shared_ptr<FileHandle>> open();

 private:
  std::mutex mutex_;
  const fs::path path_;
  std::shared_ptr<FileHandle> handle_;
};

// Where one download lands. A local path of the caller's is taken as the
// system resolves it; an entry of a directory download is a relative path
// resolved beneath the download directory, so that no link already there
// leads a write outside it.
struct Destination {
  fs::path path;
  std::shared_ptr<DownloadDirectory> beneath;  // null: `path` is the caller's
  std::string volume_path;                     // named when a link leads out
};

// The temporary file of one download, in the directory of its target.
struct Prepared {
  std::shared_ptr<FileHandle> handle;
  std::shared_ptr<FileHandle> dir;
  std::string temp_name;
  std::string name;  // the target's name in `dir`
  // The mode of the file the download replaces; a new file is created with
  // the mode it keeps (0666 less the umask).
  std::optional<mode_t> replaced_mode;
};

// Creates the missing parent directories of the destination and a new
// temporary file beside it (exclusive create; mode 0600 when it replaces a
// file, else 0666 for the kernel to narrow). A destination that is a
// directory fails before anything else.
VolumeResult<Prepared> prepare_local_file(const Destination& to);

// For tests: when set, prepare_local_file calls it with the volume path of
// an entry of a directory download before anything of that entry is looked
// up, so that a test can change the tree at that moment. Set and cleared
// only while no download runs.
inline std::function<void(std::string_view volume_path)> before_placing_entry;

// Length, mode and time through the handle, then the rename: the target
// changes only when all of it worked. The rename replaces a link standing
// at the target's name; it never writes through it. `written_end` is where
// the highest write ended: the file is that long already.
VolumeResult<void> finish_local_file(const Prepared& prepared, std::uint64_t declared_size, std::uint64_t written_end,
                                     const v2::FileInfo* info);

// Removes the entry `name` of the open directory `dir`; failures ignored.
void remove_entry(const FileHandle& dir, const std::string& name);

// A Timestamp as a file time. kTransport "invalid timestamp nanos: {}" for
// nanos outside 0..999999999.
VolumeResult<struct timespec> file_time(const google::protobuf::Timestamp& stamp);

// Applies `info`'s mode (masked with 0o7777; 0 too) and then its
// modification time (access time untouched) to the open file or directory
// `fd`, so no link can redirect them. `fd` may be opened with O_PATH, so
// that a directory needs only search permission. Absent fields, or no
// `info`, change nothing.
VolumeResult<void> apply_file_info_metadata(int fd, const v2::FileInfo* info);

}  // namespace zorbe::volume::local_fs

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_LOCAL_FILES_H_
