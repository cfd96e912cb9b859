#include <blake3.h>

#include <algorithm>
#include <format>
#include <span>
#include <utility>
#include <unordered_set>

#include <asio/this_coro.hpp>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/task_group.h"
#include "zorbe/platform/text.h"
#include "transport/concurrency.h"
#include "content/prepare.h"
#include "content/upload_content.h"
#include "zorbe/platform/try.h"
#include "zorbe/volume/upload.h"

namespace zorbe::volume {
namespace {

constexpr std::string_view kDomain = "zorbe.source-code-file-tree.v2";
constexpr std::uint64_t kPreparePiece = 4 * 1024 * 1024;

VolumeClientError invalid(std::string message) {
  return VolumeClientError::rpc(StatusCode::kInvalidArgument, std::move(message));
}

bool valid_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

class StreamHasher {
 public:
  StreamHasher() { blake3_hasher_init(&hasher_); }
  void bytes(std::string_view data) { blake3_hasher_update(&hasher_, data.data(), data.size()); }
  void bytes(const Hash32& data) { blake3_hasher_update(&hasher_, data.data(), data.size()); }
  void u64(std::uint64_t v) { big_endian(v, 8); }
  void u32(std::uint32_t v) { big_endian(v, 4); }
  void byte(std::uint8_t v) { blake3_hasher_update(&hasher_, &v, 1); }
  std::string hex() const {
    Hash32 out;
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return hash_hex(out);
  }

 private:
  void big_endian(std::uint64_t v, int width) {
    std::uint8_t buf[8];
    for (int i = 0; i < width; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    blake3_hasher_update(&hasher_, buf, static_cast<std::size_t>(width));
  }

  blake3_hasher hasher_;
};

}  // namespace

VolumeResult<std::string> file_tree_commit_id(std::string_view ref_name, const std::vector<UploadedFile>& files) {
  std::vector<const UploadedFile*> order;
  order.reserve(files.size());
  for (const UploadedFile& f : files) order.push_back(&f);
  std::ranges::stable_sort(order, {}, [](const UploadedFile* f) -> std::string_view { return f->path; });
  std::unordered_set<std::string_view> paths;
  paths.reserve(files.size());
  for (const UploadedFile& f : files) paths.insert(f.path);

  StreamHasher hasher;
  hasher.bytes(kDomain);
  hasher.byte(0);
  hasher.u64(ref_name.size());
  hasher.bytes(ref_name);
  const UploadedFile* previous = nullptr;
  for (const UploadedFile* file : order) {
    const std::string_view path = file->path;
    if (!valid_path(path)) return std::unexpected(invalid(std::format("invalid file path {}", platform::quote_debug(path))));
    if (previous != nullptr && previous->path == path) {
      return std::unexpected(invalid(std::format("duplicate file path {}", platform::quote_debug(path))));
    }
    previous = file;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (paths.contains(path.substr(0, slash))) {
        return std::unexpected(invalid(std::format("file path {} contains another file", platform::quote_debug(path))));
      }
    }
    Hash32 hash;
    std::uint64_t size = 0;
    const auto& content = file->content;
    switch (content.content_case()) {
      case zorbe::volume::v2::ContentRef::kEmpty:
        hash = blake3_hash({});
        break;
      case zorbe::volume::v2::ContentRef::kInline:
        return std::unexpected(invalid("inline content cannot identify a regular file"));
      case zorbe::volume::v2::ContentRef::kChunked:
      case zorbe::volume::v2::ContentRef::kPacked: {
        const bool chunked = content.content_case() == zorbe::volume::v2::ContentRef::kChunked;
        const std::string& hex = chunked ? content.chunked().hash() : content.packed().hash();
        auto parsed = parse_hash_hex(hex);
        if (!parsed) {
          return std::unexpected(invalid(std::format("invalid BLAKE3 content hash {}", platform::quote_debug(hex))));
        }
        hash = *parsed;
        size = chunked ? content.chunked().size() : content.packed().size();
        break;
      }
      default:
        return std::unexpected(invalid("file content is missing"));
    }
    hasher.u64(path.size());
    hasher.bytes(path);
    hasher.bytes(hash);
    hasher.u64(size);
    if (file->metadata && file->metadata->has_mode()) {
      hasher.byte(1);
      hasher.u32(file->metadata->mode());
    } else {
      hasher.byte(0);
    }
  }
  return hasher.hex();
}

namespace {

// Reads the pieces of a prepare run one after another, in file and piece
// order, each started when the previous one was taken: the next piece is
// read (for a local file on the blocking pool) while the caller hashes the
// current one, so at most two pieces are held at once, in two buffers of
// one pool used in turn.
class PieceReader {
 public:
  PieceReader(const std::vector<UploadFile>& files, asio::any_io_executor ex)
      : files_(files),
        reads_(std::move(ex)),
        buffers_(std::make_shared<platform::BufferPool>(platform::BufferPool::room_for(2, kPreparePiece))) {}

  // Starts the first piece at or after (file, offset), skipping empty files.
  void start(std::size_t file, std::uint64_t offset) {
    for (; file < files_.size(); ++file, offset = 0) {
      const std::uint64_t size = files_[file].content.size();
      if (offset >= size) continue;
      len_ = std::min(size - offset, kPreparePiece);
      reads_.spawn(read(files_[file].content, Slice{offset, len_}, buffers_));
      return;
    }
  }

  // The piece started last: its length, then its bytes through `use`.
  std::uint64_t length() const { return len_; }

  // Waits for the piece started last and hands its bytes to `use` once the
  // next piece has been started by `then`.
  template <class Then, class Use>
  asio::awaitable<VolumeResult<void>> take(Then then, Use use) {
    auto done = co_await reads_.next();
    if (!done) co_return std::unexpected(VolumeClientError::transport("operation ended without result"));
    if (!done->value) co_return std::unexpected(error_from_exception(done->error));
    if (!*done->value) co_return std::unexpected(std::move(done->value->error()));
    const SharedBytes bytes = std::move((*done->value)->data);
    then();
    use(std::span<const std::uint8_t>(*bytes));
    co_return VolumeResult<void>{};
  }

 private:
  static asio::awaitable<VolumeResult<ReadChunk>> read(UploadContent content, Slice slice,
                                                       std::shared_ptr<platform::BufferPool> buffers) {
    co_return co_await content.read_into(slice, ReadOptions{std::move(buffers), false, {}});
  }

  const std::vector<UploadFile>& files_;
  platform::TaskGroup<VolumeResult<ReadChunk>> reads_;
  std::shared_ptr<platform::BufferPool> buffers_;
  std::uint64_t len_ = 0;
};

}  // namespace

asio::awaitable<VolumeResult<PreparedFiles>> prepare_files(std::vector<UploadFile> files,
                                                           std::optional<std::string> ref_name) {
  std::string ref = ref_name ? std::move(*ref_name) : std::string(kDefaultRefName);
  std::vector<UploadedFile> identity;
  identity.reserve(files.size());
  PieceReader reader(files, co_await asio::this_coro::executor);
  reader.start(0, 0);
  for (std::size_t index = 0; index < files.size(); ++index) {
    const UploadFile& file = files[index];
    const std::uint64_t size = file.content.size();
    UploadedFile record;
    record.path = file.path;
    if (size == 0) {
      record.content.mutable_empty();
    } else {
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      for (std::uint64_t offset = 0; offset < size;) {
        offset += reader.length();
        auto taken = co_await reader.take([&] { reader.start(index, offset); },
                                          [&](std::span<const std::uint8_t> bytes) {
                                            blake3_hasher_update(&hasher, bytes.data(), bytes.size());
                                          });
        if (!taken) co_return std::unexpected(std::move(taken.error()));
      }
      Hash32 digest;
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      auto* chunked = record.content.mutable_chunked();
      chunked->set_hash(hash_hex(digest));
      chunked->set_size(size);
    }
    record.metadata = effective_metadata(file);
    identity.push_back(std::move(record));
  }
  ZORBE_CO_TRY(commit_id, file_tree_commit_id(ref, identity));
  co_return PreparedFiles{std::move(files), std::move(*commit_id), std::move(ref)};
}

}  // namespace zorbe::volume
