#include <algorithm>

#include "content/local_files.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/text.h"
#include "zorbe/volume/upload.h"

namespace zorbe::volume {

asio::awaitable<VolumeResult<std::vector<UploadFile>>> collect_local_files(std::string root) {
  struct Pending {
    std::string full;
    std::string relative;  // empty for the root
  };
  std::vector<Pending> stack{{root, ""}};
  std::vector<UploadFile> out;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    // One blocking task per directory: its listing, entry types and the
    // status query of each regular file.
    auto listed = co_await platform::spawn_blocking([path = dir.full] { return local_fs::list_directory(path); });
    if (!listed) co_return std::unexpected(VolumeClientError::transport("background task failed"));
    if (!*listed) co_return std::unexpected(std::move(listed->error()));
    const std::string prefix = dir.full.ends_with('/') ? dir.full : dir.full + "/";
    for (local_fs::DirEntry& entry : **listed) {
      std::string relative = dir.relative.empty() ? entry.name : dir.relative + "/" + entry.name;
      if (entry.type == local_fs::EntryType::kDirectory) {
        stack.push_back(Pending{prefix + entry.name, std::move(relative)});
      } else if (entry.type == local_fs::EntryType::kRegular) {
        std::string volume_path = platform::utf8_lossy(relative);
        std::ranges::replace(volume_path, '\\', '/');
        out.push_back(UploadFile{std::move(volume_path),
                                 UploadContent::local_file(prefix + entry.name, entry.size), std::nullopt});
      }
    }
  }
  co_return out;
}

}  // namespace zorbe::volume
