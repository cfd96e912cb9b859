// Upload records and where a file's bytes come from: what a caller hands to
// VolumeClient's uploads, and what they hand back.
//
// UploadContent is one of three immutable sources, shared (never re-read or
// re-measured) when copied:
//
//   inline  bytes held in memory
//   local   a regular file on disk, measured once when the content is made;
//           every read opens its own handle and reads at a position on the
//           runtime's blocking pool. A path names a file as the system
//           resolves it, links followed; a file a directory walk found is
//           looked up beneath the walk's root, following no link, and read
//           only while it is the file the walk measured. Anything else (a
//           directory, FIFO, socket, device, a file of /proc or /sys) fails
//           the measure or the read, naming the path, and nothing of it is
//           stored
//   remote  an object behind a caller's signed URL, read with ranged GETs
//           through the given transport (and its signed-URL limiter);
//           three attempts, retrying transport failures, 429 and 5xx
//
// Nothing compares a local read with the size recorded earlier: a file
// that shrank fails its upload with "unexpected end of file", one that
// grew is read as it is now.
//
// Paths are byte strings as the operating system takes them; one holding a
// NUL byte is refused rather than cut short.
//
// Thread safety: contents and sources are immutable and may be read from
// any number of threads at once.

#ifndef ZORBE_VOLUME_UPLOAD_FILES_H_
#define ZORBE_VOLUME_UPLOAD_FILES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/platform/bytes.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

namespace local_fs {
struct FileHandle;
}

using FileMetadata = zorbe::volume::v2::FileMetadata;

// Where a file a directory walk found lies, and which file it was: its
// path below the walk's root, which stays open while any file found there
// is held (one descriptor per walk), and the device and inode of the
// walk's status query.
struct FoundBeneath {
  std::shared_ptr<const local_fs::FileHandle> root;
  std::string relative;  // as listed, '/' between levels
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct LocalFileSource {
  std::string path;  // as given: not canonicalised, not made absolute
  std::uint64_t size = 0;
  // Set for a file a directory walk found: its reads and measures look it
  // up there instead of at `path`, which names it in errors.
  std::optional<FoundBeneath> found;
};

struct RemoteUrlSource {
  std::string url;
  HttpTransport transport;
  std::uint64_t size = 0;  // as declared by the caller; never checked
};

class UploadContent {
 public:
  static UploadContent inline_bytes(SharedBytes bytes);
  static UploadContent remote(std::string url, HttpTransport transport, std::uint64_t size);
  // One status query (links followed) on the runtime's blocking pool; the
  // operating system's text on failure, "not a regular file: \"{path}\""
  // (a directory: "Is a directory: ...") for what is not one.
  static asio::awaitable<VolumeResult<UploadContent>> local_path(std::string path);
  // The same, querying on the calling thread.
  static VolumeResult<UploadContent> local_path_blocking(std::string path);
  // Local content measured by the caller.
  static UploadContent local_file(std::string path, std::uint64_t size);
  static UploadContent local_file(LocalFileSource source);

  bool is_inline() const { return source_.index() == 0; }
  bool is_local() const { return source_.index() == 1; }
  bool is_remote() const { return source_.index() == 2; }
  const SharedBytes& inline_data() const { return std::get<0>(source_); }
  const LocalFileSource& local() const { return *std::get<1>(source_); }
  const RemoteUrlSource& remote_source() const { return *std::get<2>(source_); }

  // The recorded size; never waits.
  std::uint64_t size() const;

 private:
  using Source = std::variant<SharedBytes, std::shared_ptr<const LocalFileSource>,
                              std::shared_ptr<const RemoteUrlSource>>;
  explicit UploadContent(Source source) : source_(std::move(source)) {}

  Source source_;
};

struct UploadFile {
  std::string path;  // inside the volume
  UploadContent content;
  // Absent: captured from a local file when the upload handles it.
  std::optional<FileMetadata> metadata;
};

// What uploading one file produced.
struct UploadedFile {
  std::optional<FileMetadata> metadata;
  std::string path;
  std::vector<zorbe::volume::v2::UploadedObjectReference> refs;
  zorbe::volume::v2::ContentRef content;
};

// The ref a commit goes to when the caller names none.
inline constexpr char kDefaultRefName[] = "main";

struct UploadRequest {
  std::string volume;
  std::vector<UploadFile> files;
  std::optional<std::string> ref_name;
};

// The result of prepare_files: the files as given, the commit identity of
// the set (64 lowercase hexadecimal characters) and the ref it was
// computed for.
struct PreparedFiles {
  std::vector<UploadFile> files;
  std::string commit_id;
  std::string ref_name;
};

// Reads and hashes every file once and computes the set's commit identity
// under `ref_name` (kDefaultRefName when none). Local and inline files are
// hashed on the runtime's blocking pool, up to one job per core, each file
// read block by block on one thread; remote files one 4 MiB piece at a
// time. A file's metadata is captured when it is read. The error is that
// of the first failing file in list order, whichever failed first.
// No request, nothing stored. Read errors come before validation errors.
// What it holds in memory meanwhile: src/memory.md.
asio::awaitable<VolumeResult<PreparedFiles>> prepare_files(std::vector<UploadFile> files,
                                                           std::optional<std::string> ref_name);

// The regular files under `root`, depth first: a directory's files in
// listing order, then its subdirectories starting with the one listed last.
// Volume paths are relative to the root with '/' separators (invalid UTF-8
// replaced, '\\' turned into '/'); symbolic links and special files are
// skipped, names starting with '.' included. Each file is measured once;
// metadata is left to the upload. The first failure ends the walk.
// The root is the caller's path, links followed; below it no link is
// followed, then or later: every directory is listed, and every file
// measured, metadata taken and read, by its path beneath the root held open
// (the files' LocalFileSource::found). A file listed as regular that is no
// longer one when measured fails the walk; one that is no longer the file
// measured fails its read.
asio::awaitable<VolumeResult<std::vector<UploadFile>>> collect_local_files(std::string root);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_UPLOAD_FILES_H_
