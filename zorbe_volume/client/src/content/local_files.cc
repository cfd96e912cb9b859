#include "content/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <format>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/text.h"
#include "zorbe/platform/try.h"
#include "tuning.h"

namespace zorbe::volume::local_fs {
using platform::Bytes;
namespace {

static_assert(sizeof(time_t) == 8, "file times need a 64-bit time_t");

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The plain form of the system's text, as uploads report it.
VolumeClientError os_text_error(int err) {
  return VolumeClientError::transport(std::generic_category().message(err));
}

VolumeClientError unexpected_eof() { return VolumeClientError::transport("unexpected end of file"); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

VolumeClientError nul_path() { return VolumeClientError::transport("file path contains a NUL byte"); }

// What an upload found other than it may read.
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kLink = "symbolic link not followed";
constexpr std::string_view kReplaced = "file replaced since the walk found it";

// `fault` of the file at `path`, naming it.
VolumeClientError fault_at(std::string_view fault, const std::string& path) {
  return VolumeClientError::transport(std::format("{}: {}", fault, platform::quote_debug(path)));
}

// Why a file of status `st` may not be read as the content of one that a
// walk found as `found` (none: any regular file will do): a link, not a
// regular file (a directory as the system says it when read), or another
// file than the walk measured. None when it may.
std::optional<std::string> fault_of(const struct stat& st, const FoundBeneath* found) {
  if (S_ISLNK(st.st_mode)) return std::string(kLink);
  if (S_ISDIR(st.st_mode)) return std::generic_category().message(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (found != nullptr && (st.st_dev != found->device || st.st_ino != found->inode)) return std::string(kReplaced);
  return std::nullopt;
}

const FoundBeneath* found_of(const LocalFileSource& source) {
  return source.found ? &*source.found : nullptr;
}

// File systems of kernel interfaces: their files are regular to a status
// query, but the size it gives says nothing of what a read gives (0 for
// most of /proc, so that they would be stored empty; a page for /sys).
bool kernel_interface(const struct statfs& fs) {
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool on_kernel_interface(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && kernel_interface(fs);
}

// The text of a failed look-up beneath a walk's root: a link on the way
// (ELOOP from openat2, EXDEV from the look-up component by component) is
// named as one.
std::string lookup_text(int err) {
  return err == ELOOP || err == EXDEV ? std::string(kLink) : std::generic_category().message(err);
}

VolumeClientError lookup_error(int err, const std::string& path) {
  return err == ELOOP || err == EXDEV ? fault_at(kLink, path) : os_text_error(err);
}

// What a file a walk found is opened with beneath the walk's root.
int open_found(const FoundBeneath& found, int flags) {
  if (before_walked_lookup) before_walked_lookup(found.relative);
  return open_beneath_no_links(found.root->fd, found.relative, static_cast<std::uint64_t>(flags));
}

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Mode & 0o7777 and the modification time of a status.
zorbe::volume::v2::FileMetadata metadata_of(const struct stat& st) {
  zorbe::volume::v2::FileMetadata out;
  out.set_mode(static_cast<std::uint32_t>(st.st_mode) & 07777);
#ifdef __APPLE__
  const struct timespec mtime = st.st_mtimespec;
#else
  const struct timespec mtime = st.st_mtim;
#endif
  // A time before the epoch is left out rather than sent negative.
  if (mtime.tv_sec >= 0 && mtime.tv_nsec >= 0 && mtime.tv_nsec < 1'000'000'000) {
    auto* at = out.mutable_updated_at();
    at->set_seconds(static_cast<std::int64_t>(mtime.tv_sec));
    at->set_nanos(static_cast<std::int32_t>(mtime.tv_nsec));
  }
  return out;
}

// Opens the file `source` names for reading and checks, before anything is
// read, that it is a regular file (for a found file: the one the walk
// measured); `st` is the opened file's status. Without blocking: a FIFO put
// in a file's place would otherwise hold the open until some process opened
// it for writing. A caller's path is looked at before it is opened, so that
// a device standing there is refused without being opened, which for some
// has effects of its own; beneath a walk's root nothing can stand without
// privilege that opening so would set off (a FIFO, a socket).
VolumeResult<FileHandle> open_for_reading(const LocalFileSource& source, struct stat& st) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int raw;
  if (source.found) {
    raw = open_found(*source.found, kFlags);
    if (raw < 0) return std::unexpected(lookup_error(-raw, source.path));
  } else {
    if (has_nul(source.path)) return std::unexpected(nul_path());
    if (::stat(source.path.c_str(), &st) != 0) return std::unexpected(os_text_error(errno));
    if (auto fault = fault_of(st, nullptr)) return std::unexpected(fault_at(*fault, source.path));
    do {
      raw = ::open(source.path.c_str(), kFlags | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(os_text_error(errno));
  }
  FileHandle fd(raw);
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(os_text_error(errno));
  if (auto fault = fault_of(st, found_of(source))) return std::unexpected(fault_at(*fault, source.path));
  // A found file is the walk's, of the file system the walk checked.
  if (!source.found && on_kernel_interface(fd.fd)) return std::unexpected(fault_at(kNotRegular, source.path));
  return fd;
}

// Refuses, before anything is allocated or read, a range of `len` > 0 bytes
// that the regular file of status `st` cannot fill; offsets past what the
// system can address would turn negative in the read.
VolumeResult<void> check_range(const struct stat& st, std::uint64_t offset, std::uint64_t len) {
  if (offset > kMaxFileOffset || len > kMaxFileOffset - offset) return std::unexpected(unexpected_eof());
  if (offset + len > static_cast<std::uint64_t>(st.st_size)) return std::unexpected(unexpected_eof());
  return {};
}

// Exactly `len` bytes at `at` into `data`, read positionally.
VolumeResult<void> read_exactly(const FileHandle& fd, std::uint64_t at, std::uint8_t* data, std::uint64_t len) {
  std::uint64_t filled = 0;
  while (filled < len) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(len - filled, std::numeric_limits<ssize_t>::max()));
    const ssize_t got = ::pread(fd.fd, data + filled, want, static_cast<off_t>(at + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text_error(errno));
    }
    if (got == 0) return std::unexpected(unexpected_eof());
    filled += static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace

VolumeResult<std::uint64_t> file_size(const std::string& path) {
  if (has_nul(path)) return std::unexpected(nul_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_text_error(errno));
  if (auto fault = fault_of(st, nullptr)) return std::unexpected(fault_at(*fault, path));
  if (struct statfs fs {}; ::statfs(path.c_str(), &fs) == 0 && kernel_interface(fs)) {
    return std::unexpected(fault_at(kNotRegular, path));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

VolumeResult<std::uint64_t> found_file_size(const LocalFileSource& source) {
  const int raw = open_found(*source.found, O_PATH);
  if (raw < 0) return std::unexpected(lookup_error(-raw, source.path));
  const FileHandle fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(os_text_error(errno));
  // The walk's file, so of the file system the walk checked.
  if (auto fault = fault_of(st, found_of(source))) return std::unexpected(fault_at(*fault, source.path));
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<zorbe::volume::v2::FileMetadata> file_metadata(const LocalFileSource& source) {
  struct stat st {};
  if (source.found) {
    if (before_walked_lookup) before_walked_lookup(source.found->relative);
    // One status query: a link on the way is followed, but what it leads
    // to is not the file the walk measured, and gives nothing.
    if (::fstatat(source.found->root->fd, source.found->relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
  } else if (has_nul(source.path) || ::stat(source.path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (fault_of(st, found_of(source))) return std::nullopt;
  // A found file is the walk's, of the file system the walk checked.
  if (struct statfs fs {}; !source.found && ::statfs(source.path.c_str(), &fs) == 0 && kernel_interface(fs)) {
    return std::nullopt;
  }
  return metadata_of(st);
}

VolumeResult<void> read_range_into(const LocalFileSource& source, std::uint64_t offset, std::uint64_t len,
                                   platform::Bytes& buffer) {
  struct stat st {};
  ZORBE_TRY(fd, open_for_reading(source, st));
  if (len == 0) {
    buffer.clear();
    return {};
  }
  if (auto in_file = check_range(st, offset, len); !in_file) return in_file;
  if (len > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  }

  try {
    // A new buffer comes unwritten: the read is its first touch.
    if (buffer.capacity() < len) {
      buffer = platform::zeroed_bytes(static_cast<std::size_t>(len));
    } else {
      buffer.resize(static_cast<std::size_t>(len));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  } catch (const std::length_error&) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  }
  return read_exactly(*fd, offset, buffer.data(), len);
}

VolumeResult<std::optional<zorbe::volume::v2::FileMetadata>> read_range_through(
    const LocalFileSource& source, std::uint64_t offset, std::uint64_t len, std::span<std::uint8_t> block,
    const std::function<void(std::span<const std::uint8_t>)>& use) {
  struct stat st {};
  ZORBE_TRY(fd, open_for_reading(source, st));
  if (len > 0) {
    if (auto in_file = check_range(st, offset, len); !in_file) return std::unexpected(std::move(in_file.error()));
  }
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, block.size()));
    if (auto read = read_exactly(*fd, offset + done, block.data(), n); !read) {
      return std::unexpected(std::move(read.error()));
    }
    use(block.first(n));
    done += n;
  }
  return metadata_of(st);
}

VolumeResult<std::shared_ptr<const FileHandle>> open_walk_root(const std::string& path) {
  if (has_nul(path)) return std::unexpected(nul_path());
  const int raw = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_text_error(errno));
  return std::make_shared<const FileHandle>(raw);
}

VolumeResult<std::vector<DirEntry>> list_directory(const FileHandle& root, const std::string& relative,
                                                   const std::string& shown) {
  if (!relative.empty() && before_walked_lookup) before_walked_lookup(relative);
  const int raw = open_beneath_no_links(root.fd, relative, O_RDONLY | O_DIRECTORY);
  if (raw < 0) return std::unexpected(lookup_error(-raw, shown));
  DIR* opened = ::fdopendir(raw);
  if (opened == nullptr) {
    const int err = errno;
    ::close(raw);
    return std::unexpected(os_text_error(err));
  }
  Dir dir(opened);
  const int dir_fd = ::dirfd(dir.get());
  const std::string prefix = shown.ends_with('/') ? shown : shown + "/";
  // The directory's device and whether its file system is a kernel
  // interface, looked up at its first regular file.
  std::optional<std::pair<dev_t, bool>> where;

  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_text_error(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::kOther;
    unsigned char d_type = entry->d_type;
    if (d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_text_error(errno));
      }
      d_type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (d_type == DT_DIR) type = EntryType::kDirectory;
    if (d_type == DT_REG) type = EntryType::kRegular;
    DirEntry listed{name, type, 0, 0, 0};
    if (type == EntryType::kRegular) {
      if (before_walked_lookup) before_walked_lookup(relative.empty() ? name : relative + "/" + name);
      // Looked up from the open directory, following no link: what was
      // listed as a file may since have become a link, or anything else.
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_text_error(errno));
      }
      if (auto fault = fault_of(st, nullptr)) return std::unexpected(fault_at(*fault, prefix + name));
      if (!where) {
        struct stat dir_st {};
        where.emplace(::fstat(dir_fd, &dir_st) == 0 ? dir_st.st_dev : 0, on_kernel_interface(dir_fd));
      }
      // A file on a device of its own is mounted there: its file system is
      // looked up apart.
      bool kernel = where->second;
      if (st.st_dev != where->first) {
        const int own = ::openat(dir_fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (own >= 0) {
          kernel = on_kernel_interface(own);
          ::close(own);
        }
      }
      if (kernel) return std::unexpected(fault_at(kNotRegular, prefix + name));
      listed.size = static_cast<std::uint64_t>(st.st_size);
      listed.device = static_cast<std::uint64_t>(st.st_dev);
      listed.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    out.push_back(std::move(listed));
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string>> probe_readable(const LocalFileSource& source) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  struct stat st {};
  int raw;
  if (source.found) {
    raw = open_found(*source.found, kFlags);
    if (raw < 0) return std::pair{std::string_view("open"), lookup_text(-raw)};
  } else {
    if (has_nul(source.path)) return std::pair{std::string_view("open"), std::string("file path contains a NUL byte")};
    if (::stat(source.path.c_str(), &st) != 0) return std::pair{std::string_view("open"), std::generic_category().message(errno)};
    if (auto fault = fault_of(st, nullptr)) return std::pair{std::string_view("read"), std::move(*fault)};
    raw = ::open(source.path.c_str(), kFlags | O_CLOEXEC);
    if (raw < 0) return std::pair{std::string_view("open"), std::generic_category().message(errno)};
  }
  const FileHandle fd(raw);
  if (::fstat(fd.fd, &st) != 0) return std::pair{std::string_view("read"), std::generic_category().message(errno)};
  if (auto fault = fault_of(st, found_of(source))) return std::pair{std::string_view("read"), std::move(*fault)};
  if (on_kernel_interface(fd.fd)) return std::pair{std::string_view("read"), std::string(kNotRegular)};
  char byte;
  if (::pread(fd.fd, &byte, 1, 0) < 0) return std::pair{std::string_view("read"), std::generic_category().message(errno)};
  return std::nullopt;
}

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

VolumeClientError os_error(int code) {
  return VolumeClientError::transport(
      std::format("{} (os error {})", std::error_code(code, std::system_category()).message(), code));
}

VolumeClientError os_error(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error(code.value());
  }
  return VolumeClientError::transport(code.message());
}

VolumeClientError escapes(std::string_view volume_path) {
  return VolumeClientError::transport(std::format("volume path escapes download directory: {}", volume_path));
}

// The bytes are copied slice by slice into the thread's own small buffer
// and written from there, as curl writes from its receive buffer. On the
// virtual machines measured, the kernel's copy straight out of the fresh
// pages of response bodies ran at 110-180 MB/s, on ext4 and tmpfs alike;
// out of a small buffer that stays mapped and cached it ran at 1.4-3.5 GB/s,
// the extra copy included.
VolumeResult<void> write_bytes_at(int fd, const Bytes& bytes, std::uint64_t offset) {
  thread_local platform::Bytes slice_buffer;
  if (!bytes.empty() && slice_buffer.empty()) slice_buffer = platform::zeroed_bytes(kWriteSlice);
  const std::uint8_t* next = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    std::size_t left = std::min(remaining, kWriteSlice);
    std::memcpy(slice_buffer.data(), next, left);
    const std::uint8_t* data = slice_buffer.data();
    next += left;
    remaining -= left;
    while (left > 0) {
      ssize_t n = ::pwrite(fd, data, left, static_cast<off_t>(offset));
      if (n < 0) return std::unexpected(os_error(errno));
      if (n == 0) return std::unexpected(VolumeClientError::transport("write zero"));
      data += n;
      left -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }
  return {};
}

namespace {

// Whether openat2 failed as a call the system refuses, whatever the path:
// a kernel before 5.6 (ENOSYS), a seccomp profile that answers ENOSYS or
// EPERM, a resolve flag the kernel does not know (E2BIG, EINVAL). Where the
// path itself is at fault, the look-up component by component meets that
// fault again and reports it.
bool refused_call(int err) { return err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL; }

// -EXDEV when `name` in `dir` is a link, else -err: what a component that
// could not be opened without following a link gives.
int link_or(int dir, const char* name, int err) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -EXDEV;
  return -err;
}

// open_beneath without openat2: from `root` one component at a time, each
// opened without following a link, so nothing on the way can lead out. A
// link anywhere on the way is refused as leading out (-EXDEV), one that
// would stay inside too: following it safely would take resolving it by
// hand, component by component, against renames that move what it names.
int open_by_components(int root, const fs::path& rel, std::uint64_t flags) {
  // openat2 refuses a path the system's limit cannot hold before it looks
  // at any component, and so does this walk, which could otherwise reach
  // depths that no path the system takes can name.
  if (rel.native().size() >= PATH_MAX) return -ENAMETOOLONG;
  if (rel.is_absolute()) return -EXDEV;
  std::vector<std::string> parts;
  for (const fs::path& part : rel) {
    if (part == "..") return -EXDEV;
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  const int open_flags = static_cast<int>(flags) | O_CLOEXEC;
  if (parts.empty()) {
    const int fd = ::openat(root, ".", open_flags);
    return fd >= 0 ? fd : -errno;
  }
  int at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int failed = fd < 0 ? link_or(at, parts[i].c_str(), errno) : 0;
    if (at != root) ::close(at);
    if (fd < 0) return failed;
    at = fd;
  }
  const char* name = parts.back().c_str();
  int fd = ::openat(at, name, open_flags | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0) {
    fd = link_or(at, name, errno);
  } else if ((flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
    ::close(fd);
    fd = -EXDEV;
  }
  if (at != root) ::close(at);
  return fd;
}

}  // namespace

namespace {

// openat2 beneath `root` with the given resolve flags; where the call is
// refused, the look-up component by component, which follows no link at all.
int openat2_beneath(int root, const fs::path& rel, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  const char* name = rel.empty() ? "." : rel.c_str();
  for (int tries = 0;; ++tries) {
    // No libc wrapper everywhere; the system call has been there since 5.6.
    const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (refused_call(errno)) return open_by_components(root, rel, flags);
    // EAGAIN: a rename elsewhere raced the check, and the kernel asks for
    // another try.
    if (errno != EAGAIN || tries >= 16) return -errno;
  }
}

}  // namespace

// Opens `rel` (empty: `root` itself) without leaving `root`: a link on the
// way is followed only while it stays beneath `root`, an absolute one never.
// Returns the descriptor, or -errno; -EXDEV means the path leads out.
int open_beneath(int root, const fs::path& rel, std::uint64_t flags) {
  return openat2_beneath(root, rel, flags, RESOLVE_BENEATH);
}

int open_beneath_no_links(int root, const fs::path& rel, std::uint64_t flags) {
  return openat2_beneath(root, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

VolumeClientError beneath_error(int code, std::string_view volume_path) {
  return code == EXDEV ? escapes(volume_path) : os_error(code);
}

namespace {

// The plain directory `name` in `dir`, or -errno; a link there is not
// followed (ENOTDIR).
int open_directory_at(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

}  // namespace

VolumeResult<std::shared_ptr<FileHandle>> make_directories_beneath(const std::shared_ptr<FileHandle>& root,
                                                                   const fs::path& rel,
                                                                   std::string_view volume_path) {
  if (rel.empty()) return root;
  // Mostly the directory is there already: one look-up then. Any failure
  // but a missing component is what the walk below would meet as well.
  const int found = open_beneath(root->fd, rel, O_PATH | O_DIRECTORY);
  if (found >= 0) return std::make_shared<FileHandle>(found);
  if (found != -ENOENT) return std::unexpected(beneath_error(-found, volume_path));

  // The walk starts from an ancestor that is there, looked for 1, 2, 4, ...
  // components up: mostly the last one or the last few are missing (a
  // listing names a directory before what it holds, and the entries in
  // progress at once are few), and a look-up stops at the first missing
  // component, so the search costs a few look-ups, not one per component.
  const std::vector<fs::path> parts(rel.begin(), rel.end());
  auto prefix = [&parts](std::size_t n) {
    fs::path out;
    for (std::size_t i = 0; i < n; ++i) out /= parts[i];
    return out;
  };
  std::shared_ptr<FileHandle> dir = root;
  std::size_t there = 0;  // leading components of `dir`
  for (std::size_t up = 1; up < parts.size(); up *= 2) {
    const int fd = open_beneath(root->fd, prefix(parts.size() - up), O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      dir = std::make_shared<FileHandle>(fd);
      there = parts.size() - up;
      break;
    }
    if (fd != -ENOENT) return std::unexpected(beneath_error(-fd, volume_path));
  }
  // Down the path, each plain directory opened, or made and opened, from
  // the one above it: a cost linear in the depth, where looking every
  // component up from the root cost its square. What is not a plain
  // directory there (a link, a file, a name such as "..") is looked up from
  // the root, so that a link inside may lead anywhere inside and nothing
  // leads out.
  fs::path walked = prefix(there);
  for (std::size_t i = there; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    walked /= part;
    int fd = -ENOTDIR;
    if (!part.empty() && part != "." && part != "..") {
      fd = open_directory_at(dir->fd, part.c_str());
      if (fd == -ENOENT) {
        // mkdirat never follows a link at the name it makes. EEXIST:
        // another entry made it meanwhile, or a link stands there now.
        if (::mkdirat(dir->fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
        fd = open_directory_at(dir->fd, part.c_str());
      }
    }
    if (fd < 0) fd = open_beneath(root->fd, walked, O_PATH | O_DIRECTORY);
    if (fd < 0) return std::unexpected(beneath_error(-fd, volume_path));
    dir = std::make_shared<FileHandle>(fd);
  }
  // The directory handed back is what the path names now, looked up from
  // the root like every other: one moved out of the target during the walk
  // is not it.
  dir.reset();
  const int fd = open_beneath(root->fd, rel, O_PATH | O_DIRECTORY);
  if (fd < 0) return std::unexpected(beneath_error(-fd, volume_path));
  return std::make_shared<FileHandle>(fd);
}

VolumeResult<Prepared> prepare_local_file(const Destination& to) {
  Prepared prepared;
  struct stat existing {};
  int looked_up = 0;  // the status query's errno, 0 when it found the file
  if (to.beneath) {
    if (before_placing_entry) before_placing_entry(to.volume_path);
    // Looked up from the target for every file: a directory handle kept
    // from an earlier file would still name that directory after it was
    // moved out of the target, or swapped for a link, and land the file
    // there.
    ZORBE_TRY(root, to.beneath->open());
    ZORBE_TRY(dir, make_directories_beneath(*root, to.path.parent_path(), to.volume_path));
    prepared.dir = std::move(*dir);
    // A plain file or none at the name, seen from its directory, is what
    // the look-up from the root would find; a link there takes that one.
    const bool stated = ::fstatat(prepared.dir->fd, to.path.filename().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (stated && !S_ISLNK(existing.st_mode)) {
      looked_up = 0;
    } else if (!stated && errno == ENOENT) {
      looked_up = ENOENT;
    } else {
      const int fd = open_beneath((*root)->fd, to.path, O_PATH);
      if (fd >= 0) {
        looked_up = ::fstat(fd, &existing) == 0 ? 0 : errno;
        ::close(fd);
      } else {
        // A link at the file itself that leads out is replaced like any
        // other file; where it leads is never consulted.
        looked_up = fd == -EXDEV ? ENOENT : -fd;
      }
    }
  } else {
    const fs::path parent = to.path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(os_error(ec));
    }
    const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    prepared.dir = std::make_shared<FileHandle>(fd);
    looked_up = ::stat(to.path.c_str(), &existing) == 0 ? 0 : errno;
  }
  if (looked_up == 0) {
    // Checked now so that nothing is fetched for a download that cannot land.
    if (S_ISDIR(existing.st_mode)) return std::unexpected(os_error(EISDIR));
    prepared.replaced_mode = existing.st_mode & 07777;
  } else if (looked_up != ENOENT) {
    return std::unexpected(os_error(looked_up));
  }
  prepared.name = to.path.filename();
  for (int tries = 0;; ++tries) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce ^= static_cast<std::uint64_t>(::getpid()) << 32 | tries;
    std::string temp = std::format(".zorbe-download-{:016x}.tmp", nonce);
    // Private until it takes the place of a file; a new file gets the mode
    // it keeps from the kernel, umask and default ACL included.
    int fd = ::openat(prepared.dir->fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      prepared.replaced_mode ? 0600 : 0666);
    if (fd >= 0) {
      prepared.handle = std::make_shared<FileHandle>(fd);
      prepared.temp_name = std::move(temp);
      return prepared;
    }
    if (errno != EEXIST || tries >= 16) return std::unexpected(os_error(errno));
  }
}

VolumeResult<void> finish_local_file(const Prepared& prepared, std::uint64_t declared_size, std::uint64_t written_end,
                                     const v2::FileInfo* info) {
  const int fd = prepared.handle->fd;
  if (declared_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(os_error(EFBIG));
  }
  if (written_end != declared_size && ::ftruncate(fd, static_cast<off_t>(declared_size)) != 0) {
    return std::unexpected(os_error(errno));
  }
  if ((info == nullptr || !info->has_mode()) && prepared.replaced_mode && ::fchmod(fd, *prepared.replaced_mode) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (auto applied = apply_file_info_metadata(fd, info); !applied) return applied;
  if (::renameat(prepared.dir->fd, prepared.temp_name.c_str(), prepared.dir->fd, prepared.name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

VolumeResult<std::shared_ptr<FileHandle>> DownloadDirectory::open() {
  std::lock_guard lock(mutex_);
  if (handle_) return handle_;
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) return std::unexpected(os_error(ec));
  const int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  handle_ = std::make_shared<FileHandle>(fd);
  return handle_;
}

void remove_entry(const FileHandle& dir, const std::string& name) { ::unlinkat(dir.fd, name.c_str(), 0); }

VolumeResult<struct timespec> file_time(const google::protobuf::Timestamp& stamp) {
  if (stamp.nanos() < 0 || stamp.nanos() > 999'999'999) {
    return std::unexpected(VolumeClientError::transport(std::format("invalid timestamp nanos: {}", stamp.nanos())));
  }
  // seconds + nanos / 10^9 is exactly what a timespec holds, negative
  // seconds included; with a 64-bit time_t every Timestamp fits.
  struct timespec out {};
  out.tv_sec = static_cast<time_t>(stamp.seconds());
  out.tv_nsec = stamp.nanos();
  return out;
}

namespace {

// The entry of `fd` in /proc: a path call through it reaches the file the
// handle names, never a link.
std::string handle_path(int fd) { return std::format("/proc/self/fd/{}", fd); }

// What a change through the handle's entry in /proc gives after the call
// on the handle itself was refused with `refused`: without /proc mounted
// (ENOENT) the refusal is the cause worth naming.
int through_proc(int result, int refused) {
  if (result == 0) return 0;
  return errno == ENOENT ? refused : errno;
}

// fchmod and futimens refuse a handle opened with O_PATH (EBADF). For one,
// the same change goes through the handle itself with AT_EMPTY_PATH (for
// the mode, fchmodat2 of Linux 6.6), or, where the kernel or a seccomp
// profile refuses that, through the handle's entry in /proc.
int change_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return errno;
  if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  const int refused = errno;
  if (!refused_call(refused) && refused != EOPNOTSUPP) return refused;
  return through_proc(::chmod(handle_path(fd).c_str(), mode), refused);
}

int change_times(int fd, const struct timespec (&times)[2]) {
  if (::futimens(fd, times) == 0) return 0;
  if (errno != EBADF) return errno;
  if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
  const int refused = errno;
  if (!refused_call(refused)) return refused;
  return through_proc(::utimensat(AT_FDCWD, handle_path(fd).c_str(), times, 0), refused);
}

}  // namespace

VolumeResult<void> apply_file_info_metadata(int fd, const v2::FileInfo* info) {
  if (info == nullptr) return {};
  if (info->has_mode()) {
    if (const int err = change_mode(fd, static_cast<mode_t>(info->mode() & 07777)); err != 0) {
      return std::unexpected(os_error(err));
    }
  }
  if (info->has_updated_at()) {
    ZORBE_TRY(when, file_time(info->updated_at()));
    const struct timespec times[2] = {{0, UTIME_OMIT}, *when};
    if (const int err = change_times(fd, times); err != 0) return std::unexpected(os_error(err));
  }
  return {};
}

}  // namespace zorbe::volume::local_fs
