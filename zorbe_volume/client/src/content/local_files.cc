#include "content/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace zorbe::volume::native {
namespace {

constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

VolumeClientError os_error(int err) {
  return VolumeClientError::transport(std::generic_category().message(err));
}

VolumeClientError unexpected_eof() { return VolumeClientError::transport("unexpected end of file"); }

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

VolumeClientError nul_path() { return VolumeClientError::transport("file path contains a NUL byte"); }

// Closes on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

}  // namespace

VolumeResult<std::uint64_t> file_size(const std::string& path) {
  if (has_nul(path)) return std::unexpected(nul_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<zorbe::volume::v2::FileMetadata> file_metadata(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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

VolumeResult<void> read_range_into(const std::string& path, std::uint64_t offset, std::uint64_t len,
                                   platform::Bytes& buffer) {
  if (has_nul(path)) return std::unexpected(nul_path());
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  if (len == 0) {
    buffer.clear();
    return {};
  }

  // Refuse before allocating what a regular file cannot fill; offsets past
  // what the system can address would turn negative in the read.
  if (offset > kMaxFileOffset || len > kMaxFileOffset - offset) return std::unexpected(unexpected_eof());
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      offset + len > static_cast<std::uint64_t>(st.st_size)) {
    return std::unexpected(unexpected_eof());
  }
  if (len > std::numeric_limits<std::size_t>::max()) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  }

  try {
    buffer.resize(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  } catch (const std::length_error&) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", len)));
  }
  std::uint64_t filled = 0;
  while (filled < len) {
    const std::uint64_t at = offset + filled;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(len - filled, std::numeric_limits<ssize_t>::max()));
    const ssize_t got = ::pread(fd.get(), buffer.data() + filled, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) return std::unexpected(unexpected_eof());
    filled += static_cast<std::uint64_t>(got);
  }
  return {};
}

VolumeResult<std::vector<DirEntry>> list_directory(const std::string& path) {
  if (has_nul(path)) return std::unexpected(nul_path());
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  DIR* opened = ::fdopendir(raw);
  if (opened == nullptr) {
    const int err = errno;
    ::close(raw);
    return std::unexpected(os_error(err));
  }
  Dir dir(opened);
  const std::string prefix = path.ends_with('/') ? path : path + "/";

  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::kOther;
    unsigned char d_type = entry->d_type;
    if (d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(os_error(errno));
      }
      d_type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (d_type == DT_DIR) type = EntryType::kDirectory;
    if (d_type == DT_REG) type = EntryType::kRegular;
    std::uint64_t size = 0;
    if (type == EntryType::kRegular) {
      auto measured = file_size(prefix + name);
      if (!measured) return std::unexpected(std::move(measured.error()));
      size = *measured;
    }
    out.push_back(DirEntry{name, type, size});
  }
  return out;
}

}  // namespace zorbe::volume::native
