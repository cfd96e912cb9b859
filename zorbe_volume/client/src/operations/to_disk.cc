// Downloads onto the local disk (contract in download.h).

#include "zorbe/volume/download.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <format>
#include <fstream>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/volume/client.h"

namespace zorbe::volume {
namespace fs = std::filesystem;
namespace {

static_assert(sizeof(time_t) == 8, "file times need a 64-bit time_t");

// Entries of a directory download in progress at once.
constexpr std::uint64_t kDirectoryEntryConcurrency = 4;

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

// The process's file-creation mask, read without changing it where the
// kernel reports it (changing it, even briefly, races with other threads).
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// An open file or directory, closed when the last holder (the download, a
// write task, a step on the blocking pool) lets go.
struct FileHandle {
  explicit FileHandle(int fd) : fd(fd) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd;
};

// Writes all of `bytes` at `offset` without using or moving the file
// position. No retry on EINTR: a failed write fails the download.
VolumeResult<void> write_bytes_at(int fd, const Bytes& bytes, std::uint64_t offset) {
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, data, left, static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(VolumeClientError::transport("write zero"));
    data += n;
    left -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Opens `rel` (empty: `root` itself) without leaving `root`: a link on the
// way is followed only while it stays beneath `root`, an absolute one never.
// Returns the descriptor, or -errno; -EXDEV means the path leads out.
int open_beneath(int root, const fs::path& rel, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const char* name = rel.empty() ? "." : rel.c_str();
  for (int tries = 0;; ++tries) {
    // No libc wrapper everywhere; the system call has been there since 5.6.
    const long fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced the check, and the kernel asks for
    // another try.
    if (errno != EAGAIN || tries >= 16) return -errno;
  }
}

VolumeClientError beneath_error(int code, std::string_view volume_path) {
  return code == EXDEV ? escapes(volume_path) : os_error(code);
}

// Makes the directory `rel` and its missing ancestors beneath `root`, one
// component at a time, each looked up from `root` again so that a link
// inside may lead anywhere inside, and returns it opened.
VolumeResult<std::shared_ptr<FileHandle>> make_directories_beneath(const std::shared_ptr<FileHandle>& root,
                                                                   const fs::path& rel,
                                                                   std::string_view volume_path) {
  std::shared_ptr<FileHandle> dir = root;
  fs::path walked;
  for (const fs::path& part : rel) {
    walked /= part;
    int fd = open_beneath(root->fd, walked, O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      // mkdirat never follows a link at the name it makes. EEXIST: another
      // entry made it meanwhile, or a dangling link stands there; the second
      // look tells which.
      if (::mkdirat(dir->fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
      fd = open_beneath(root->fd, walked, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(beneath_error(-fd, volume_path));
    dir = std::make_shared<FileHandle>(fd);
  }
  return dir;
}

// The target of a directory download, made and opened by the first entry
// that needs it (an empty volume creates nothing) and then held open, so
// that every entry resolves beneath the same directory. The path is the
// caller's choice and is followed as the system resolves it.
class DownloadDirectory {
 public:
  explicit DownloadDirectory(fs::path path) : path_(std::move(path)) {}

  VolumeResult<std::shared_ptr<FileHandle>> open() {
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
  mode_t default_mode = 0;
};

VolumeResult<Prepared> prepare_local_file(const Destination& to) {
  Prepared prepared;
  struct stat existing {};
  int looked_up = 0;  // the status query's errno, 0 when it found the file
  if (to.beneath) {
    auto root = to.beneath->open();
    if (!root) return std::unexpected(std::move(root.error()));
    auto dir = make_directories_beneath(*root, to.path.parent_path(), to.volume_path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    prepared.dir = std::move(*dir);
    const int fd = open_beneath((*root)->fd, to.path, O_PATH);
    if (fd >= 0) {
      looked_up = ::fstat(fd, &existing) == 0 ? 0 : errno;
      ::close(fd);
    } else {
      // A link at the file itself that leads out is replaced like any
      // other file; where it leads is never consulted.
      looked_up = fd == -EXDEV ? ENOENT : -fd;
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
    prepared.default_mode = existing.st_mode & 07777;
  } else if (looked_up == ENOENT) {
    prepared.default_mode = 0666 & ~process_umask();
  } else {
    return std::unexpected(os_error(looked_up));
  }
  prepared.name = to.path.filename();
  for (int tries = 0;; ++tries) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) nonce ^= static_cast<std::uint64_t>(::getpid()) << 32 | tries;
    std::string temp = std::format(".zorbe-download-{:016x}.tmp", nonce);
    int fd = ::openat(prepared.dir->fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      prepared.handle = std::make_shared<FileHandle>(fd);
      prepared.temp_name = std::move(temp);
      return prepared;
    }
    if (errno != EEXIST || tries >= 16) return std::unexpected(os_error(errno));
  }
}

// Length, mode and time through the handle, then the rename: the target
// changes only when all of it worked. The rename replaces a link standing
// at the target's name; it never writes through it.
VolumeResult<void> finish_local_file(const Prepared& prepared, std::uint64_t declared_size, const v2::FileInfo* info) {
  const int fd = prepared.handle->fd;
  if (declared_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(os_error(EFBIG));
  }
  if (::ftruncate(fd, static_cast<off_t>(declared_size)) != 0) return std::unexpected(os_error(errno));
  if ((info == nullptr || !info->has_mode()) && ::fchmod(fd, prepared.default_mode) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (auto applied = apply_file_info_metadata(fd, info); !applied) return applied;
  if (::renameat(prepared.dir->fd, prepared.temp_name.c_str(), prepared.dir->fd, prepared.name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

VolumeClientError task_failed(const platform::PlatformError& error, std::string_view what) {
  return what.empty() ? VolumeClientError::transport("background task failed")
                      : VolumeClientError::transport(std::format("{}: {}", what, error.to_string()));
}

// Runs `fn` (returning VolumeResult<T>) on the blocking pool.
template <class F>
auto on_blocking_pool(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto outcome = co_await platform::spawn_blocking(std::move(fn));
  if (!outcome) co_return std::unexpected(task_failed(outcome.error(), ""));
  co_return std::move(*outcome);
}

// The blocking file-system work of a download, which may be abandoned
// (cancelled) at any await while that work is queued or running. Once
// closed the gate runs nothing more, and closing waits for the work that
// runs (a short file-system step), so nothing changes on disk after the
// download has returned.
class WorkGate {
 public:
  template <class F>
  auto run(F fn) -> std::invoke_result_t<F&> {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(VolumeClientError::transport("download abandoned"));
    return fn();
  }

  // Closes the gate; `last` runs once, under the same lock as the work.
  template <class F>
  void close(F last) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    last();
  }
  void close() {
    close([] {});
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

// Runs `fn` when the enclosing scope ends, a coroutine frame destroyed at a
// cancelled await included.
template <class F>
struct OnScopeExit {
  F fn;
  ~OnScopeExit() { fn(); }
};

}  // namespace

VolumeResult<fs::path> safe_relative_path(std::string_view volume_path) {
  if (volume_path.find('\0') != std::string_view::npos || volume_path.starts_with('/')) {
    return std::unexpected(escapes(volume_path));
  }
  fs::path out;
  std::size_t pos = 0;
  while (pos <= volume_path.size()) {
    std::size_t end = volume_path.find('/', pos);
    if (end == std::string_view::npos) end = volume_path.size();
    std::string_view part = volume_path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(escapes(volume_path));
    out /= fs::path(std::string(part));
  }
  return out;
}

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

VolumeResult<void> apply_file_info_metadata(int fd, const v2::FileInfo* info) {
  if (info == nullptr) return {};
  if (info->has_mode() && ::fchmod(fd, static_cast<mode_t>(info->mode() & 07777)) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (info->has_updated_at()) {
    auto when = file_time(info->updated_at());
    if (!when) return std::unexpected(std::move(when.error()));
    struct timespec times[2] = {{0, UTIME_OMIT}, *when};
    if (::futimens(fd, times) != 0) return std::unexpected(os_error(errno));
  }
  return {};
}

namespace {

// One file of a download_to_file or of a directory download.
asio::awaitable<VolumeResult<void>> download_to(const VolumeClient& client, std::string volume, std::string path,
                                                Destination to, std::optional<v2::VersionSelector> version,
                                                DownloadConfig config) {
  // The temporary file is removed unless it was renamed into place, also
  // when this download unwinds at a cancelled await.
  struct Temp {
    WorkGate gate;
    std::shared_ptr<FileHandle> dir;
    std::string name;
    void remove() {
      gate.close([this] {
        if (dir) ::unlinkat(dir->fd, name.c_str(), 0);
      });
    }
  };
  auto temp = std::make_shared<Temp>();
  OnScopeExit remove_on_exit{[temp] { temp->remove(); }};

  auto prepared = co_await on_blocking_pool([to = std::move(to), temp] {
    return temp->gate.run([&] {
      auto p = prepare_local_file(to);
      if (p) {
        temp->dir = p->dir;
        temp->name = p->temp_name;
      }
      return p;
    });
  });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // Every write task returns one permit when it ends (or is dropped), so
  // the download can wait for all it queued before it finishes either way.
  struct Shared {
    platform::Semaphore finished{0};
    std::atomic<std::uint64_t> declared_size{0};
  };
  auto shared = std::make_shared<Shared>();
  std::uint64_t queued = 0;
  std::shared_ptr<FileHandle> handle = prepared->handle;

  DownloadWriter writer = [shared, handle, &queued](std::uint64_t offset,
                                                    SharedBytes bytes) -> asio::awaitable<VolumeResult<void>> {
    const std::uint64_t limit = shared->declared_size.load();
    if (offset >= limit || bytes->empty()) co_return VolumeResult<void>();
    if (bytes->size() > limit - offset) {
      // Content beyond the declared size is dropped, as in memory.
      bytes = std::make_shared<const Bytes>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(limit - offset));
    }
    struct Ticket {
      std::shared_ptr<Shared> shared;
      Ticket(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
      Ticket(Ticket&& o) noexcept : shared(std::move(o.shared)) {}
      ~Ticket() {
        if (shared) shared->finished.add_permits(1);
      }
    };
    ++queued;
    auto outcome = co_await platform::spawn_blocking(
        [handle, bytes = std::move(bytes), offset, ticket = Ticket(shared)] {
          return write_bytes_at(handle->fd, *bytes, offset);
        });
    if (!outcome) co_return std::unexpected(task_failed(outcome.error(), "download file write task failed"));
    co_return std::move(*outcome);
  };
  DownloadPrepare on_answer = [shared](const DownloadedFile& answer) -> VolumeResult<void> {
    shared->declared_size.store(answer.declared_size);
    return {};
  };

  auto downloaded = co_await client.download_file(
      DownloadRequest{std::move(volume), std::move(path), std::move(version)}, config, std::move(writer),
      std::move(on_answer));
  // No write of this download may land after it returned.
  if (queued > 0) {
    auto all = co_await shared->finished.acquire(static_cast<std::size_t>(queued));
    if (all) all->forget();
  }
  VolumeResult<void> finished;
  if (!downloaded) {
    finished = std::unexpected(std::move(downloaded.error()));
  } else {
    finished = co_await on_blocking_pool(
        [p = *prepared, size = downloaded->declared_size, file = downloaded->file, temp] {
          return temp->gate.run([&] {
            auto done = finish_local_file(p, size, file ? &*file : nullptr);
            if (done) temp->dir.reset();
            return done;
          });
        });
  }
  if (!finished) {
    prepared->handle.reset();
    handle.reset();
    co_await platform::spawn_blocking([temp] { temp->remove(); });
  }
  co_return finished;
}

}  // namespace

asio::awaitable<VolumeResult<void>> VolumeClient::download_to_file(std::string volume, std::string path,
                                                                   fs::path local_path,
                                                                   std::optional<v2::VersionSelector> version,
                                                                   DownloadConfig config) const {
  co_return co_await download_to(*this, std::move(volume), std::move(path),
                                 Destination{std::move(local_path), nullptr, {}}, std::move(version), config);
}

asio::awaitable<VolumeResult<std::vector<v2::FileInfo>>> VolumeClient::list_files_recursive(
    std::string volume, std::optional<v2::VersionSelector> version) const {
  std::vector<v2::FileInfo> entries;
  std::string cursor;
  std::unordered_set<std::string> seen;
  for (;;) {
    v2::ListFilesRequest request;
    *request.mutable_volume() = volume_ref(volume);
    request.set_recursive(true);
    request.set_cursor(cursor);
    if (version) *request.mutable_version() = *version;
    auto page = co_await list_files(std::move(request));
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& file : *page->mutable_files()) entries.push_back(std::move(file));
    if (page->next_cursor().empty()) co_return entries;
    // A cursor met again means the pages go round in a circle.
    if (!seen.insert(page->next_cursor()).second) {
      co_return std::unexpected(VolumeClientError::transport(
          "ListFiles returned the cursor it was given; the listing would never end"));
    }
    cursor = page->next_cursor();
  }
}

asio::awaitable<VolumeResult<void>> VolumeClient::download_to_directory(std::string volume, fs::path local_dir,
                                                                        std::optional<v2::VersionSelector> version,
                                                                        DownloadConfig config) const {
  auto entries = co_await list_files_recursive(volume, version);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  struct Directory {
    fs::path rel;
    v2::FileInfo info;
  };
  // Every entry resolves beneath the one target directory.
  auto target = std::make_shared<DownloadDirectory>(std::move(local_dir));
  // Directories are made and given their metadata through the gate, closed
  // when this download ends, cancelled or not.
  auto gate = std::make_shared<WorkGate>();
  OnScopeExit close_on_exit{[gate] { gate->close(); }};
  auto step = [&](v2::FileInfo entry) -> asio::awaitable<VolumeResult<std::optional<Directory>>> {
    auto rel = safe_relative_path(entry.path());
    if (!rel) co_return std::unexpected(std::move(rel.error()));
    if (entry.kind() == 1) {
      // A file listed at the volume's root path would take the place of the
      // target directory itself.
      if (rel->empty()) co_return std::unexpected(os_error(EISDIR));
      auto done = co_await download_to(*this, volume, entry.path(), Destination{*rel, target, entry.path()}, version,
                                       config);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return std::optional<Directory>();
    }
    if (entry.kind() == 2) {
      auto made = co_await on_blocking_pool([rel = *rel, volume_path = entry.path(), target, gate] {
        return gate->run([&]() -> VolumeResult<void> {
          auto root = target->open();
          if (!root) return std::unexpected(std::move(root.error()));
          auto dir = make_directories_beneath(*root, rel, volume_path);
          if (!dir) return std::unexpected(std::move(dir.error()));
          return {};
        });
      });
      if (!made) co_return std::unexpected(std::move(made.error()));
      co_return std::optional<Directory>(Directory{std::move(*rel), std::move(entry)});
    }
    co_return std::optional<Directory>();
  };
  auto results = co_await parallel_for(std::move(*entries), kDirectoryEntryConcurrency, step);
  if (!results) co_return std::unexpected(std::move(results.error()));

  std::vector<Directory> directories;
  for (auto& result : *results) {
    if (result) directories.push_back(std::move(*result));
  }
  if (directories.empty()) co_return VolumeResult<void>();
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const Directory& a, const Directory& b) { return depth(a.rel) > depth(b.rel); });
  co_return co_await on_blocking_pool([directories = std::move(directories), target, gate] {
    return gate->run([&]() -> VolumeResult<void> {
      auto root = target->open();
      if (!root) return std::unexpected(std::move(root.error()));
      for (const Directory& directory : directories) {
        // Looked up again: the mode and time go to what the name is now,
        // and never through a link that leads out.
        const int fd = open_beneath((*root)->fd, directory.rel, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return std::unexpected(beneath_error(-fd, directory.info.path()));
        const FileHandle opened(fd);
        auto applied = apply_file_info_metadata(opened.fd, &directory.info);
        if (!applied) return applied;
      }
      return {};
    });
  });
}

}  // namespace zorbe::volume
