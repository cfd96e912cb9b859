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
#include <cstring>
#include <format>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/platform/try.h"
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

// Every piece is written through a buffer of this size that belongs to the
// writing thread, one slice after the other.
constexpr std::size_t kWriteSlice = 256 * 1024;

// Writes all of `bytes` at `offset` without using or moving the file
// position. No retry on EINTR: a failed write fails the download.
//
// The bytes are copied slice by slice into the thread's own small buffer
// and written from there, as curl writes from its receive buffer. On the
// virtual machines measured, the kernel's copy straight out of the fresh
// pages of response bodies ran at 110-180 MB/s, on ext4 and tmpfs alike;
// out of a small buffer that stays mapped and cached it ran at 1.4-3.5 GB/s,
// the extra copy included.
VolumeResult<void> write_bytes_at(int fd, const Bytes& bytes, std::uint64_t offset) {
  thread_local std::unique_ptr<std::uint8_t[]> slice_buffer;
  if (!bytes.empty() && !slice_buffer) slice_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteSlice);
  const std::uint8_t* next = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    std::size_t left = std::min(remaining, kWriteSlice);
    std::memcpy(slice_buffer.get(), next, left);
    const std::uint8_t* data = slice_buffer.get();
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
  // Mostly the directory is there already: one look-up then, instead of
  // one per component. Any failure but a missing component is what the
  // walk below would meet as well.
  if (!rel.empty()) {
    const int fd = open_beneath(root->fd, rel, O_PATH | O_DIRECTORY);
    if (fd >= 0) return std::make_shared<FileHandle>(fd);
    if (fd != -ENOENT) return std::unexpected(beneath_error(-fd, volume_path));
  }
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
  // The mode of the file the download replaces; a new file is created with
  // the mode it keeps (0666 less the umask).
  std::optional<mode_t> replaced_mode;
};

VolumeResult<Prepared> prepare_local_file(const Destination& to) {
  Prepared prepared;
  struct stat existing {};
  int looked_up = 0;  // the status query's errno, 0 when it found the file
  if (to.beneath) {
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

// Length, mode and time through the handle, then the rename: the target
// changes only when all of it worked. The rename replaces a link standing
// at the target's name; it never writes through it. `written_end` is where
// the highest write ended: the file is that long already.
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
    ZORBE_TRY(when, file_time(info->updated_at()));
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

  // The directories and the temporary file are made right here, on the
  // download's own thread: a few look-ups and a create cost less than the
  // two thread hand-overs of a job on the blocking pool, and they must be
  // done before the request goes out anyway.
  auto prepared = prepare_local_file(to);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  temp->dir = prepared->dir;
  temp->name = prepared->temp_name;

  // Every write task returns one permit as it ends (or is dropped), so
  // the download can wait for all it queued before it finishes either way.
  struct Shared {
    platform::Semaphore finished{0};
    std::atomic<std::uint64_t> declared_size{0};
    std::atomic<std::uint64_t> written_end{0};
  };
  auto shared = std::make_shared<Shared>();
  std::uint64_t queued = 0;
  // The whole file in one piece (inline content, a pack member, a single
  // chunk) waits for the finishing job, which writes it along with the
  // length, mode, time and rename: one job per small file instead of two.
  SharedBytes whole;
  std::shared_ptr<FileHandle> handle = prepared->handle;

  DownloadWriter writer = [shared, handle, &queued, &whole](std::uint64_t offset,
                                                           SharedBytes bytes) -> asio::awaitable<VolumeResult<void>> {
    const std::uint64_t limit = shared->declared_size.load();
    if (offset >= limit || bytes->empty()) co_return VolumeResult<void>();
    if (bytes->size() > limit - offset) {
      // Content beyond the declared size is dropped, as in memory.
      bytes = std::make_shared<const Bytes>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(limit - offset));
    }
    const std::uint64_t end = offset + bytes->size();
    for (std::uint64_t seen = shared->written_end.load(); seen < end;) {
      if (shared->written_end.compare_exchange_weak(seen, end)) break;
    }
    if (offset == 0 && end == limit && !whole && queued == 0) {
      whole = std::move(bytes);
      co_return VolumeResult<void>();
    }
    // Handed back as soon as the write is done, before the task's result
    // wakes this download, so that the final wait for all of them does
    // not need a wake-up of its own.
    struct Ticket {
      std::shared_ptr<Shared> shared;
      Ticket(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
      Ticket(Ticket&& o) noexcept : shared(std::move(o.shared)) {}
      ~Ticket() { release(); }
      void release() {
        if (shared) shared->finished.add_permits(1);
        shared.reset();
      }
    };
    ++queued;
    auto outcome = co_await platform::spawn_blocking(
        [handle, bytes = std::move(bytes), offset, ticket = Ticket(shared)]() mutable {
          auto written = write_bytes_at(handle->fd, *bytes, offset);
          ticket.release();
          return written;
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
    auto all = shared->finished.try_acquire(static_cast<std::size_t>(queued));
    if (!all) all = co_await shared->finished.acquire(static_cast<std::size_t>(queued));
    if (all) all->forget();
  }
  VolumeResult<void> finished;
  if (!downloaded) {
    finished = std::unexpected(std::move(downloaded.error()));
  } else {
    finished = co_await on_blocking_pool([p = *prepared, size = downloaded->declared_size,
                                          written_end = shared->written_end.load(), file = downloaded->file,
                                          whole = std::move(whole), temp]() -> VolumeResult<void> {
      // Written outside the gate like any other piece: an abandoned
      // download has already removed the name of the file it goes to.
      if (whole) {
        auto written = write_bytes_at(p.handle->fd, *whole, 0);
        if (!written) return written;
      }
      return temp->gate.run([&] {
        auto done = finish_local_file(p, size, written_end, file ? &*file : nullptr);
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
    ZORBE_CO_TRY(page, co_await list_files(std::move(request)));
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
  ZORBE_CO_TRY(entries, co_await list_files_recursive(volume, version));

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
    ZORBE_CO_TRY(rel, safe_relative_path(entry.path()));
    if (entry.kind() == 1) {
      // A file listed at the volume's root path would take the place of the
      // target directory itself.
      if (rel->empty()) co_return std::unexpected(os_error(EISDIR));
      ZORBE_CO_TRY(done, co_await download_to(*this, volume, entry.path(), Destination{*rel, target, entry.path()},
                                              version, config));
      co_return std::optional<Directory>();
    }
    if (entry.kind() == 2) {
      auto made = co_await on_blocking_pool([rel = *rel, volume_path = entry.path(), target, gate] {
        return gate->run([&]() -> VolumeResult<void> {
          ZORBE_TRY(root, target->open());
          ZORBE_TRY(dir, make_directories_beneath(*root, rel, volume_path));
          return {};
        });
      });
      if (!made) co_return std::unexpected(std::move(made.error()));
      co_return std::optional<Directory>(Directory{std::move(*rel), std::move(entry)});
    }
    co_return std::optional<Directory>();
  };
  ZORBE_CO_TRY(results, co_await parallel_for(std::move(*entries), kDirectoryEntryConcurrency, step));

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
      ZORBE_TRY(root, target->open());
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
