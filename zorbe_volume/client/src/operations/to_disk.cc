// Downloads onto the local disk (contract in client.h).

#include "operations/to_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <format>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include <asio/this_coro.hpp>

#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/try.h"
#include "zorbe/volume/client.h"
#include "content/local_files.h"
#include "operations/download.h"
#include "transport/parallel_for.h"
#include "tuning.h"

namespace zorbe::volume {
namespace fs = std::filesystem;
using local_fs::apply_file_info_metadata;
using local_fs::beneath_error;
using local_fs::Destination;
using local_fs::DownloadDirectory;
using local_fs::escapes;
using local_fs::FileHandle;
using local_fs::finish_local_file;
using local_fs::make_directories_beneath;
using local_fs::open_beneath;
using local_fs::os_error;
using local_fs::prepare_local_file;
using local_fs::write_bytes_at;
namespace {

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

namespace {

// One file of a download_to_file or of a directory download.
asio::awaitable<VolumeResult<void>> download_to(const VolumeClient& client, std::string volume, std::string path,
                                                Destination to, std::optional<v2::VersionSelector> version,
                                                DownloadConfig config) {
  // The temporary file is removed unless it was renamed into place, also
  // when this download unwinds at a cancelled await. No job of the download
  // runs by then: each one is awaited to its end, cancelled or not.
  struct Temp {
    std::shared_ptr<FileHandle> dir;
    std::string name;
    void remove() {
      if (dir) local_fs::remove_entry(*dir, name);
      dir.reset();
    }
  };
  auto temp = std::make_shared<Temp>();
  OnScopeExit remove_on_exit{[temp] { temp->remove(); }};

  // The directories and the temporary file are made right here, on the
  // download's own thread: a few look-ups and a create cost less than the
  // two thread hand-overs of a job on the blocking pool, and they must be
  // done before the request goes out anyway.
  ZORBE_CO_TRY(prepared, prepare_local_file(to));
  temp->dir = prepared->dir;
  temp->name = prepared->temp_name;

  struct Shared {
    std::atomic<std::uint64_t> declared_size{0};
    std::atomic<std::uint64_t> written_end{0};
  };
  auto shared = std::make_shared<Shared>();
  std::uint64_t queued = 0;  // writes started on the blocking pool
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
      bytes = platform::share_bytes(
          platform::bytes_of(std::span(*bytes).first(static_cast<std::size_t>(limit - offset))));
    }
    const std::uint64_t end = offset + bytes->size();
    for (std::uint64_t seen = shared->written_end.load(); seen < end;) {
      if (shared->written_end.compare_exchange_weak(seen, end)) break;
    }
    if (offset == 0 && end == limit && !whole && queued == 0) {
      whole = std::move(bytes);
      co_return VolumeResult<void>();
    }
    ++queued;
    auto outcome = co_await platform::spawn_blocking(
        [handle, bytes = std::move(bytes), offset] { return write_bytes_at(handle->fd, *bytes, offset); });
    if (!outcome) co_return std::unexpected(task_failed(outcome.error(), "download file write task failed"));
    co_return std::move(*outcome);
  };
  DownloadPrepare on_answer = [shared](const DownloadedFile& answer) -> VolumeResult<void> {
    shared->declared_size.store(answer.declared_size);
    return {};
  };

  auto downloaded = co_await download_file(
      client, DownloadRequest{std::move(volume), std::move(path), std::move(version)}, config, std::move(writer),
      std::move(on_answer));
  // Every write has ended here, also the ones a failure cut off.
  VolumeResult<void> finished;
  if (!downloaded) {
    finished = std::unexpected(std::move(downloaded.error()));
  } else {
    // After chunk writes the rename may have to start the writeback of the
    // whole file (a file system that allocates late does so when a file
    // replaces another): that stays on the blocking pool.
    const bool small = queued == 0 && (!whole || whole->size() <= kInlineFinishBytes);
    auto finish = [p = *prepared, size = downloaded->declared_size, written_end = shared->written_end.load(),
                   file = downloaded->file, whole = std::move(whole), temp]() -> VolumeResult<void> {
      if (whole) {
        ZORBE_TRY(written, write_bytes_at(p.handle->fd, *whole, 0));
      }
      auto done = finish_local_file(p, size, written_end, file ? &*file : nullptr);
      if (done) temp->dir.reset();
      return done;
    };
    if (small) {
      finished = finish();
    } else {
      finished = co_await on_blocking_pool(std::move(finish));
    }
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

asio::awaitable<VolumeResult<std::vector<v2::FileInfo>>> list_files_recursive(
    const VolumeClient& client, std::string volume, std::optional<v2::VersionSelector> version) {
  std::vector<v2::FileInfo> entries;
  std::string cursor;
  std::unordered_set<std::string> seen;
  for (;;) {
    v2::ListFilesRequest request;
    *request.mutable_volume() = client.volume_ref(volume);
    request.set_recursive(true);
    request.set_cursor(cursor);
    if (version) *request.mutable_version() = *version;
    ZORBE_CO_TRY(page, co_await client.list_files(std::move(request)));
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
  ZORBE_CO_TRY(entries, co_await list_files_recursive(*this, volume, version));

  struct Directory {
    fs::path rel;
    v2::FileInfo info;
  };
  // Every entry resolves beneath the one target directory.
  auto target = std::make_shared<DownloadDirectory>(std::move(local_dir));
  // On a blocking call's thread, a listing of kMinFilesForLanes files or
  // more is downloaded on lanes, one thread per entry in progress: a file's
  // two exchanges, hash, copy, write and dozen system calls kept one thread
  // working on four of them at once busy, and that thread was the limit of
  // the download. The lanes start their next entries themselves, so an
  // entry's end wakes no other thread than the lane it lets go.
  std::optional<platform::HttpCallerLanes> lanes;
  if (auto* loop = platform::HttpCallerLoop::of(co_await asio::this_coro::executor)) {
    const auto files = std::ranges::count_if(*entries, [](const v2::FileInfo& e) { return e.kind() == 1; });
    if (files >= static_cast<std::ptrdiff_t>(kMinFilesForLanes)) lanes.emplace(*loop, kDirectoryEntryConcurrency);
    // Without a single lane (no thread to be had), this thread does it all.
    if (lanes && lanes->size() == 0) lanes.reset();
  }
  // Called on the lanes, several at once: it only reads what it shares.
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
      // The volume's root names the caller's own directory, whose mode and
      // time are the caller's: nothing to make or stamp.
      if (rel->empty()) co_return std::optional<Directory>();
      ZORBE_CO_TRY(made, co_await on_blocking_pool([rel = *rel, volume_path = entry.path(), target]() -> VolumeResult<void> {
        ZORBE_TRY(root, target->open());
        ZORBE_TRY(dir, make_directories_beneath(*root, rel, volume_path));
        return {};
      }));
      co_return std::optional<Directory>(Directory{std::move(*rel), std::move(entry)});
    }
    co_return std::optional<Directory>();
  };
  std::vector<asio::any_io_executor> lane_executors;
  for (std::size_t i = 0; lanes && i < lanes->size(); ++i) lane_executors.push_back(lanes->executor(i));
  ZORBE_CO_TRY(results, co_await parallel_for(std::move(*entries), kDirectoryEntryConcurrency,
                                              platform::Placement::on_lanes(std::move(lane_executors)), step));
  lanes.reset();

  std::vector<Directory> directories;
  for (auto& result : *results) {
    if (result) directories.push_back(std::move(*result));
  }
  if (directories.empty()) co_return VolumeResult<void>();
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const Directory& a, const Directory& b) { return depth(a.rel) > depth(b.rel); });
  co_return co_await on_blocking_pool([directories = std::move(directories), target]() -> VolumeResult<void> {
    ZORBE_TRY(root, target->open());
    struct stat root_status {};
    if (::fstat((*root)->fd, &root_status) != 0) return std::unexpected(os_error(errno));
    for (const Directory& directory : directories) {
      // Looked up again: the mode and time go to what the name is now,
      // and never through a link that leads out. Opened for its name
      // only, so that a directory whose mode lacks owner-read still gets
      // the mode listed.
      const int fd = open_beneath((*root)->fd, directory.rel, O_PATH | O_DIRECTORY);
      if (fd < 0) return std::unexpected(beneath_error(-fd, directory.info.path()));
      const FileHandle opened(fd);
      // A link inside that leads back to the target names the caller's
      // directory, as the root path does: left alone.
      struct stat status {};
      if (::fstat(opened.fd, &status) != 0) return std::unexpected(os_error(errno));
      if (status.st_dev == root_status.st_dev && status.st_ino == root_status.st_ino) continue;
      ZORBE_TRY(applied, apply_file_info_metadata(opened.fd, &directory.info));
    }
    return {};
  });
}

}  // namespace zorbe::volume
