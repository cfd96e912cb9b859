#include <algorithm>
#include <atomic>
#include <memory>

#include "content/local_files.h"
#include "zorbe/platform/try.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/text.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {
namespace {

// The volume path of a file from its path below the root: invalid UTF-8
// replaced, '\\' turned into '/'. Taken over without a copy when it is
// valid already, which is nearly always.
std::string volume_path_of(std::string relative) {
  std::string out = platform::is_valid_utf8(relative) ? std::move(relative) : platform::utf8_lossy(relative);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// The whole walk, on the blocking thread that runs it: the order is that of
// a stack of directories, the one pushed last listed first. Every directory
// below the root is listed by its path beneath the root, held open, and
// every file found keeps that handle and its own path beneath it, so that
// nothing found is later looked up through a link. `stop` ends the walk
// between two directories once nobody waits for the result.
VolumeResult<std::vector<UploadFile>> walk(const std::string& root, const std::atomic<bool>& stop) {
  struct Pending {
    std::string full;
    std::string relative;  // empty for the root
  };
  ZORBE_TRY(opened, local_fs::open_walk_root(root));
  const std::shared_ptr<const local_fs::FileHandle> handle = std::move(*opened);
  std::vector<Pending> stack{{root, ""}};
  std::vector<UploadFile> out;
  while (!stack.empty() && !stop.load(std::memory_order_relaxed)) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    ZORBE_TRY(listed, local_fs::list_directory(*handle, dir.relative, dir.full));
    const std::string prefix = dir.full.ends_with('/') ? dir.full : dir.full + "/";
    for (local_fs::DirEntry& entry : *listed) {
      if (entry.type == local_fs::EntryType::kOther) continue;
      std::string relative = dir.relative.empty() ? entry.name : dir.relative + "/" + entry.name;
      if (entry.type == local_fs::EntryType::kDirectory) {
        stack.push_back(Pending{prefix + entry.name, std::move(relative)});
      } else {
        std::string volume_path = volume_path_of(relative);
        out.push_back(UploadFile{
            std::move(volume_path),
            UploadContent::local_file(LocalFileSource{
                prefix + entry.name, entry.size, FoundBeneath{handle, std::move(relative), entry.device, entry.inode}}),
            std::nullopt});
      }
    }
  }
  return out;
}

}  // namespace

// One blocking job for the whole walk: a job per directory cost a hand-over
// to the pool and back for every directory, and on a single CPU often a new
// pool thread as well, the last one not yet idle when the next job came.
asio::awaitable<VolumeResult<std::vector<UploadFile>>> collect_local_files(std::string root) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Leaving early (cancelled) ends the walk at its next directory.
  struct Stop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Stop() { flag->store(true, std::memory_order_relaxed); }
  } on_exit{stop};
  auto walked = co_await platform::spawn_blocking([root = std::move(root), stop] { return walk(root, *stop); });
  if (!walked) co_return std::unexpected(VolumeClientError::transport("background task failed"));
  co_return std::move(*walked);
}

}  // namespace zorbe::volume
