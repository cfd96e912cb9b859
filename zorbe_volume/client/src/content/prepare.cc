#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <unordered_set>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/platform/task_group.h"
#include "zorbe/platform/text.h"
#include "transport/errors.h"
#include "content/prepare.h"
#include "content/tree_hash.h"
#include "content/upload_content.h"
#include "tuning.h"
#include "zorbe/platform/try.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {
namespace {

constexpr std::string_view kDomain = "zorbe.source-code-file-tree.v2";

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

// What preparation learned of one file: its content hash, or the error
// that ended its read, and its effective metadata. A file of more than one
// piece is hashed piece by piece, each piece giving its part of the hash
// tree or the error that ended its read; the file's hash is joined from
// them once every piece is done.
struct FileHash {
  std::optional<VolumeResult<Hash32>> hash;  // none: not hashed (yet)
  std::optional<FileMetadata> metadata;
  std::vector<std::optional<VolumeResult<TreeHasher>>> pieces;  // none each: not hashed
};

// One job's unit of work: a whole file, or one piece of a larger one.
struct HashTask {
  std::size_t file;
  std::size_t piece;
};

// Hashes the local and inline files of a preparation on the blocking pool,
// one job per core at most. Each job takes the next task until none is
// left, and reads and hashes it on its own thread: one hand-over per job
// rather than one per file or piece, and no block travels between cores.
// A file larger than a piece is cut into pieces that the jobs take like
// files, so that one large file is hashed on every core. Files are
// independent and the identity does not depend on the order they are
// hashed in, so they are taken largest first, so that a large file found
// late in the list does not run on alone after the rest are done. A failed
// file stops the jobs from starting any file after it in list order, which
// could not be the first error any more; files before it, and its own
// other pieces, are still hashed, as one of them may fail too. Shared with
// the jobs.
class ParallelHash {
 public:
  explicit ParallelHash(std::vector<UploadFile> files) : files_(std::move(files)), hashes_(files_.size()) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].content.is_remote()) order.push_back(i);
    }
    std::ranges::stable_sort(order, std::ranges::greater{}, [&](std::size_t i) { return files_[i].content.size(); });
    for (std::size_t i : order) {
      const std::uint64_t size = files_[i].content.size();
      const std::uint64_t pieces = size > kPreparePiece ? (size + kPreparePiece - 1) / kPreparePiece : 1;
      if (pieces > 1) hashes_[i].pieces.resize(static_cast<std::size_t>(pieces));
      for (std::uint64_t p = 0; p < pieces; ++p) tasks_.push_back(HashTask{i, static_cast<std::size_t>(p)});
    }
  }

  std::vector<UploadFile>& files() { return files_; }
  FileHash& hash_of(std::size_t index) { return hashes_[index]; }

  // One job per core, as many as there are tasks.
  std::size_t jobs() const { return std::min(std::max<std::size_t>(platform::available_parallelism(), 1), tasks_.size()); }

  // What one job does.
  void run() {
    // Allocated once it is first needed: pages of its own rather than a
    // block in this blocking thread's malloc arena (bytes.h).
    platform::Bytes block;
    for (;;) {
      const std::size_t at = next_.fetch_add(1, std::memory_order_relaxed);
      if (at >= tasks_.size()) return;
      const HashTask task = tasks_[at];
      if (failed_before(task.file) || abandoned_.load(std::memory_order_relaxed)) continue;
      FileHash& out = hashes_[task.file];
      const bool ok = out.pieces.empty() ? hash_file(files_[task.file], out, block)
                                         : hash_piece(files_[task.file], task.piece, out, block);
      if (!ok) failed(task.file);
    }
  }

  // Keeps files after `index` from being started, and wakes what waits in
  // failures() to look again.
  void failed(std::size_t index) {
    std::size_t first = first_failure_.load(std::memory_order_relaxed);
    while (index < first) {
      if (first_failure_.compare_exchange_weak(first, index, std::memory_order_relaxed)) {
        failures_.add_permits(1);
        return;
      }
    }
  }
  bool failed_before(std::size_t index) const { return first_failure_.load(std::memory_order_relaxed) < index; }
  // A permit for every time the first failure moved to an earlier file.
  const platform::Semaphore& failures() const { return failures_; }

  // Keeps every file not yet started from being started: nobody waits for
  // the result any more.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  // Reads `len` bytes at `offset` of a local or inline file into `use`
  // (content/upload_content.h); the metadata is the file's own, else what
  // its content captured as it was read, not a status query of its path
  // after the read.
  template <class Use>
  static VolumeResult<std::optional<FileMetadata>> read(const UploadFile& file, std::uint64_t offset,
                                                        std::uint64_t len, platform::Bytes& block, Use use) {
    if (block.empty()) block = platform::zeroed_bytes(kHashBlock);
    ZORBE_TRY(captured, read_through(file.content, Slice{offset, len}, std::span(block), use));
    return file.metadata ? file.metadata : std::move(*captured);
  }

  static bool hash_file(const UploadFile& file, FileHash& out, platform::Bytes& block) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    auto read = ParallelHash::read(file, 0, file.content.size(), block, [&hasher](std::span<const std::uint8_t> bytes) {
      blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    });
    if (!read) {
      out.hash = std::unexpected(std::move(read.error()));
      return false;
    }
    out.metadata = std::move(*read);
    Hash32 digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    out.hash = digest;
    return true;
  }

  // The first piece also gives the file's metadata.
  static bool hash_piece(const UploadFile& file, std::size_t piece, FileHash& out, platform::Bytes& block) {
    const std::uint64_t offset = piece * kPreparePiece;
    TreeHasher tree(offset);
    auto read = ParallelHash::read(file, offset, std::min(kPreparePiece, file.content.size() - offset), block,
                                   [&tree](std::span<const std::uint8_t> bytes) { tree.update(bytes); });
    if (!read) {
      out.pieces[piece] = std::unexpected(std::move(read.error()));
      return false;
    }
    if (piece == 0) out.metadata = std::move(*read);
    out.pieces[piece] = std::move(tree);
    return true;
  }

  std::vector<UploadFile> files_;
  std::vector<FileHash> hashes_;
  std::vector<HashTask> tasks_;  // what the jobs do, largest files first
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failure_{SIZE_MAX};
  platform::Semaphore failures_{0};
  std::atomic<bool> abandoned_{false};
};

asio::awaitable<VolumeResult<void>> hash_job(std::shared_ptr<ParallelHash> work) {
  co_return co_await in_local_read_job([work] {
    work->run();
    return VolumeResult<void>();
  });
}

// Reads the pieces of the remote files of a prepare run one after another,
// in file and piece order, each started when the previous one was taken:
// the next piece is read while the caller hashes the current one, so at
// most two pieces are held at once, in two buffers of one pool used in
// turn. A read still under way when the caller stops taking ends with the
// scope.
class PieceReader {
 public:
  PieceReader(const std::vector<UploadFile>& files, platform::TaskScope& scope)
      : files_(files),
        reads_(scope),
        buffers_(std::make_shared<platform::BufferPool>(platform::BufferPool::room_for(2, kPreparePiece))) {}

  // Starts the first piece at or after (file, offset), skipping empty and
  // other than remote files.
  void start(std::size_t file, std::uint64_t offset) {
    for (; file < files_.size(); ++file, offset = 0) {
      const std::uint64_t size = files_[file].content.size();
      if (offset >= size || !files_[file].content.is_remote()) continue;
      len_ = std::min(size - offset, kPreparePiece);
      reads_.spawn(read(files_[file].content, Slice{offset, len_}, buffers_));
      return;
    }
  }

  // The piece started last: its length, then its bytes through `use`.
  std::uint64_t length() const { return len_; }

  // Waits for the piece started last and hands its bytes to `use` once the
  // next piece has been started by `then`. Gives up as soon as `given_up()`
  // holds, looked at again on each permit of `news`: nothing is handed on,
  // and the read, still under way, ends with the scope. The permits are
  // watched by a member beside the reads, so that whichever comes first is
  // taken from the one group and neither is lost.
  template <class GivenUp, class Then, class Use>
  asio::awaitable<std::optional<VolumeResult<void>>> take(const platform::Semaphore& news, GivenUp given_up, Then then,
                                                          Use use) {
    for (;;) {
      if (given_up()) co_return std::nullopt;
      // Nothing but the watch to wait for: no read was started.
      if (reads_.size() == (watch_ ? 1u : 0u)) {
        co_return std::unexpected(VolumeClientError::transport("operation ended without result"));
      }
      if (!watch_) watch_ = reads_.spawn(watch(news));
      auto done = co_await reads_.next();
      if (!done) co_return std::unexpected(VolumeClientError::transport("operation ended without result"));
      if (done->id == watch_) {
        watch_.reset();
        continue;
      }
      if (!done->value) co_return std::unexpected(error_from_exception(done->error));
      if (!*done->value) co_return std::unexpected(std::move(done->value->error()));
      const SharedBytes bytes = std::move((*done->value)->data);
      then();
      use(std::span<const std::uint8_t>(*bytes));
      co_return VolumeResult<void>{};
    }
  }

 private:
  static asio::awaitable<VolumeResult<ReadChunk>> read(UploadContent content, Slice slice,
                                                       std::shared_ptr<platform::BufferPool> buffers) {
    co_return co_await read_content(std::move(content), slice, ReadOptions{std::move(buffers), false, {}});
  }

  // Ends with the next permit of `news`, which it takes; what it gives is
  // never looked at.
  static asio::awaitable<VolumeResult<ReadChunk>> watch(platform::Semaphore news) {
    if (auto permit = co_await news.acquire()) permit->forget();
    co_return std::unexpected(VolumeClientError::transport("not a read"));
  }

  const std::vector<UploadFile>& files_;
  platform::TaskGroup<VolumeResult<ReadChunk>> reads_;
  std::shared_ptr<platform::BufferPool> buffers_;
  std::uint64_t len_ = 0;
  std::optional<std::uint64_t> watch_;  // the id of the watch running, if any
};

}  // namespace

asio::awaitable<VolumeResult<PreparedFiles>> prepare_files(std::vector<UploadFile> files,
                                                           std::optional<std::string> ref_name) {
  std::string ref = ref_name ? std::move(*ref_name) : std::string(kDefaultRefName);
  auto hashes = std::make_shared<ParallelHash>(std::move(files));
  const std::vector<UploadFile>& all = hashes->files();
  // Every job and read started here has ended when the scope does, however
  // the call ends: a failure found before a remote file leaves the read of
  // that file cancelled and awaited, not running on past the return.
  auto job_failed = co_await platform::with_scope(
      [&](platform::TaskScope& scope) -> asio::awaitable<std::optional<VolumeClientError>> {
        platform::TaskGroup<VolumeResult<void>> jobs(scope);
        for (std::size_t j = hashes->jobs(); j > 0; --j) jobs.spawn(hash_job(hashes));
        // Leaving early (cancelled) gives the jobs nothing more to start.
        struct Abandon {
          ParallelHash& work;
          ~Abandon() { work.abandon(); }
        } abandon{*hashes};

        // Meanwhile the remote files, one piece after another through the
        // client's transport.
        PieceReader reader(all, scope);
        reader.start(0, 0);
        for (std::size_t index = 0; index < all.size(); ++index) {
          const UploadContent& content = all[index].content;
          if (!content.is_remote()) continue;
          if (hashes->failed_before(index)) break;
          FileHash& out = hashes->hash_of(index);
          blake3_hasher hasher;
          blake3_hasher_init(&hasher);
          VolumeResult<void> read;
          for (std::uint64_t offset = 0; offset < content.size() && read;) {
            offset += reader.length();
            // A file before this one that fails meanwhile makes its bytes
            // useless: the read is not waited for.
            auto taken = co_await reader.take(
                hashes->failures(), [&] { return hashes->failed_before(index); },
                [&] { reader.start(index, offset); },
                [&](std::span<const std::uint8_t> bytes) { blake3_hasher_update(&hasher, bytes.data(), bytes.size()); });
            if (!taken) break;
            read = std::move(*taken);
          }
          if (hashes->failed_before(index)) break;
          if (!read) {
            out.hash = std::unexpected(std::move(read.error()));
            hashes->failed(index);
            break;
          }
          Hash32 digest;
          blake3_hasher_finalize(&hasher, digest.data(), digest.size());
          out.hash = digest;
          out.metadata = effective_metadata(all[index]);
        }

        std::optional<VolumeClientError> failed;
        while (auto done = co_await jobs.next()) {
          if (!done->value) {
            failed = error_from_exception(done->error);
          } else if (!*done->value) {
            failed = std::move(done->value->error());
          }
        }
        co_return failed;
      });

  // The first failure in list order wins, whichever was found first. A
  // file without a result was left by a job that did not run.
  std::vector<UploadedFile> identity;
  identity.reserve(all.size());
  for (std::size_t index = 0; index < all.size(); ++index) {
    FileHash& hashed = hashes->hash_of(index);
    if (!hashed.pieces.empty()) {
      // The first failed piece in file order is the file's error.
      TreeHasher whole;
      for (auto& piece : hashed.pieces) {
        if (!piece || !*piece) {
          if (piece) hashed.hash = std::unexpected(std::move(piece->error()));
          break;
        }
        whole.append(**piece);
      }
      if (whole.end() == all[index].content.size()) hashed.hash = whole.finalize();
    }
    if (!hashed.hash) {
      co_return std::unexpected(job_failed ? *job_failed
                                           : VolumeClientError::transport("operation ended without result"));
    }
    if (!*hashed.hash) co_return std::unexpected(std::move(hashed.hash->error()));
    UploadedFile record;
    record.path = all[index].path;
    const std::uint64_t size = all[index].content.size();
    if (size == 0) {
      record.content.mutable_empty();
    } else {
      auto* chunked = record.content.mutable_chunked();
      chunked->set_hash(hash_hex(**hashed.hash));
      chunked->set_size(size);
    }
    record.metadata = std::move(hashed.metadata);
    identity.push_back(std::move(record));
  }
  ZORBE_CO_TRY(commit_id, file_tree_commit_id(ref, identity));
  co_return PreparedFiles{std::move(hashes->files()), std::move(*commit_id), std::move(ref)};
}

}  // namespace zorbe::volume
