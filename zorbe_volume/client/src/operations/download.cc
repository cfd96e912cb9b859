// Downloads: the GetFile call shared by every download, the in-memory
// download, and the pack-member and chunk reads with their checks and URL
// refreshes. Downloads onto the local disk are in to_disk.cc.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <format>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "zorbe/platform/log.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/task_group.h"
#include "zorbe/platform/try.h"
#include "content/types.h"
#include "operations/download.h"
#include "transport/log_target.h"
#include "transport/parallel_for.h"
#include "transport/signed_request.h"
#include "tuning.h"

namespace zorbe::volume {
namespace log = platform::log;
namespace {

// An empty expected hash skips the check; the comparison is byte for byte.
// Pieces above kDownloadInlineHashMaxBytes are hashed on the blocking pool
// (tuning.h says why).
asio::awaitable<VolumeResult<void>> check_hash(std::string expected, SharedBytes bytes, std::string_view what,
                                               std::uint64_t offset) {
  if (expected.empty()) co_return VolumeResult<void>();
  std::string actual;
  if (bytes->size() > kDownloadInlineHashMaxBytes && platform::Runtime::current() != nullptr) {
    auto hashed = co_await platform::spawn_blocking([bytes] { return blake3_hex(*bytes); });
    if (!hashed) co_return std::unexpected(VolumeClientError::transport("background task failed"));
    actual = std::move(*hashed);
  } else {
    actual = blake3_hex(*bytes);
  }
  if (actual == expected) co_return VolumeResult<void>();
  co_return std::unexpected(VolumeClientError::rpc(
      StatusCode::kDataLoss, std::format("{} at offset {} failed hash validation: expected {}, got {}",
                                          what, offset, expected, actual)));
}

}  // namespace

VolumeResult<v2::GetFileRequest> pinned_file_request(v2::GetFileRequest request,
                                                     const v2::VersionInfo* version) {
  if (version == nullptr) {
    return std::unexpected(VolumeClientError::transport("GetFile returned chunked content without a version"));
  }
  request.mutable_version()->set_version_id(version->version_id());
  return request;
}

asio::awaitable<VolumeResult<DownloadedFile>> download_file(const VolumeClient& client, DownloadRequest request,
                                                            DownloadConfig config, DownloadWriter writer,
                                                            DownloadPrepare prepare, DownloadAhead ahead) {
  log::info(kLogTarget, "download start volume={} path={} chunk_concurrency={}", request.volume,
            request.path, std::max<std::size_t>(config.chunk_concurrency, 1));
  v2::GetFileRequest get;
  *get.mutable_volume() = client.volume_ref(request.volume);
  get.set_path(request.path);
  if (request.version) *get.mutable_version() = std::move(*request.version);
  ZORBE_CO_TRY(answer, co_await client.get_file(get));
  DownloadedFile result;
  if (answer->has_file()) {
    result.file = answer->file();
    result.declared_size = answer->file().size();
  }
  if (prepare) {
    ZORBE_CO_TRY(prepared, prepare(result));
  }
  const v2::VersionInfo* version = answer->has_version() ? &answer->version() : nullptr;
  switch (answer->content_case()) {
    case v2::GetFileResponse::kInlineData: {
      log::debug(kLogTarget, "download inline content volume={} path={} size={}", request.volume,
                 request.path, answer->inline_data().size());
      SharedBytes bytes = platform::share_bytes(std::string_view(answer->inline_data()));
      ZORBE_CO_TRY(written, co_await writer(0, std::move(bytes)));
      break;
    }
    case v2::GetFileResponse::kPacked: {
      if (!answer->packed().has_pack()) {
        co_return std::unexpected(VolumeClientError::transport("packed content missing pack entry"));
      }
      const v2::SignedPackEntryRef& entry = answer->packed().pack();
      log::debug(kLogTarget, "download packed content volume={} path={} offset={} size={}",
                 request.volume, request.path, entry.offset(), entry.size());
      ZORBE_CO_TRY(pinned, pinned_file_request(std::move(get), version));
      std::string expected = answer->has_file() ? answer->file().hash() : std::string();
      if (ahead) ahead(0, entry.size());
      ZORBE_CO_TRY(member, co_await download_packed(client, *pinned, entry, std::move(expected), config));
      ZORBE_CO_TRY(written, co_await writer(0, std::move(*member)));
      break;
    }
    case v2::GetFileResponse::kChunked: {
      log::debug(kLogTarget, "download chunked content volume={} path={} size={} chunks={}",
                 request.volume, request.path, result.declared_size, answer->chunked().chunks_size());
      ZORBE_CO_TRY(pinned, pinned_file_request(std::move(get), version));
      std::vector<v2::SignedChunkRef> chunks(answer->chunked().chunks().begin(),
                                             answer->chunked().chunks().end());
      ZORBE_CO_TRY(streamed, co_await stream_chunks_to_writer(client, *pinned, std::move(chunks), config, writer,
                                                                   std::move(ahead)));
      break;
    }
    default:
      break;
  }
  log::info(kLogTarget, "download complete volume={} path={} size={}", request.volume, request.path,
            result.declared_size);
  co_return result;
}

namespace {

// The in-memory download's target: the caller's memory of the declared
// size. Large pieces are copied in on the blocking pool, several at once;
// a piece that overlaps one being copied waits for it, so that the one
// written last wins whole. Bytes beyond the size are dropped as they
// arrive, so the service's offsets can never reach past the memory, and
// what no piece covered is zeroed at the end. `mutex` guards the range
// lists and is never held during a copy or across a suspension.
//
// Fresh memory is readied for its first write piece by piece, on the
// blocking pool, as each piece's request goes out: the kernel zeroes and
// maps each page on the thread that touches it first, which page by page
// costs more than the whole transfer, so the memory asks for transparent
// huge pages and is faulted in by several threads side by side while the
// pieces travel. Only the pieces being fetched are readied, never the
// whole declared size ahead of the data. Faulting in changes no byte, so
// it may run beside a copy into the same range; where the kernel refuses
// it the memory simply faults in as it is written.
//
// Every pool job (a copy, a fault-in) ends before the call returns, also
// when a failure elsewhere cuts the download short: a copy is awaited by
// its writer, a fault-in by the task scope it was started in.
struct MemoryTarget {
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
    bool copying;
  };

  std::span<std::uint8_t> bytes;
  bool allocated = false;
  std::mutex mutex;
  std::condition_variable copy_ended;
  std::vector<Range> ranges;  // every piece taken in, in arrival order
  // Pieces are faulted in ahead of their data: the memory is large enough
  // for huge pages.
  bool fault_ahead = false;

  // Copies the first `length` bytes of `piece` to `begin`.
  void copy(std::uint64_t begin, const Bytes& piece, std::size_t length) {
    const std::uint64_t end = begin + length;
    std::size_t mine = 0;
    {
      std::unique_lock lock(mutex);
      copy_ended.wait(lock, [&] {
        return std::ranges::none_of(ranges, [&](const Range& r) { return r.copying && r.begin < end && begin < r.end; });
      });
      mine = ranges.size();
      ranges.push_back({begin, end, true});
    }
    std::memcpy(bytes.data() + begin, piece.data(), length);
    {
      std::lock_guard lock(mutex);
      ranges[mine].copying = false;
    }
    copy_ended.notify_all();
  }

  // Zeroes every byte that no piece wrote; all copies have ended.
  void zero_gaps() {
    std::ranges::sort(ranges, {}, &Range::begin);
    std::uint64_t done = 0;
    for (const Range& r : ranges) {
      if (r.begin > done) std::memset(bytes.data() + done, 0, static_cast<std::size_t>(r.begin - done));
      done = std::max(done, r.end);
    }
    if (bytes.size() > done) std::memset(bytes.data() + done, 0, static_cast<std::size_t>(bytes.size() - done));
  }

  // Asks for huge pages for memory of two huge pages and more, which is
  // then worth faulting in ahead of its pieces. Advice only: nothing is
  // committed here.
  void plan() {
    if (bytes.size() < 2 * kHugePageBytes) return;
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t begin = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t end = (first + bytes.size()) & ~(kHugePageBytes - 1);
    if (end <= begin) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    fault_ahead = true;
  }

  // Faults in the whole pages within bytes [begin, end): pages that lie
  // wholly in the caller's memory. The copy faults in the edges.
  void fault_in(std::uint64_t begin, std::uint64_t end) const {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t from = (base + begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (base + end) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
};

VolumeClientError allocation_failed(std::uint64_t size) {
  return VolumeClientError::transport(std::format("download buffer of {} bytes could not be allocated", size));
}

}  // namespace

asio::awaitable<VolumeResult<std::uint64_t>> VolumeClient::download_into(DownloadRequest request,
                                                                         DownloadConfig config,
                                                                         DownloadAllocator allocate) const {
  auto target = std::make_shared<MemoryTarget>();
  DownloadWriter writer = [target](std::uint64_t offset, SharedBytes piece) -> asio::awaitable<VolumeResult<void>> {
    if (piece->size() > std::numeric_limits<std::uint64_t>::max() - offset) {
      co_return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
    }
    // download_file allocates before the first piece.
    if (!target->allocated) co_return std::unexpected(VolumeClientError::transport("download buffer poisoned"));
    const std::uint64_t size = target->bytes.size();
    // An empty piece may have no storage at all: nothing to copy.
    if (offset >= size || piece->empty()) co_return VolumeResult<void>();
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), size - offset));
    if (length < kPoolCopyBytes || platform::Runtime::current() == nullptr) {
      target->copy(offset, *piece, length);
      co_return VolumeResult<void>();
    }
    auto copied = co_await platform::spawn_blocking(
        [piece = std::move(piece), offset, length, target] { target->copy(offset, *piece, length); });
    if (!copied) co_return std::unexpected(VolumeClientError::transport("background task failed"));
    co_return VolumeResult<void>();
  };
  DownloadPrepare on_answer = [target, allocate = std::move(allocate)](const DownloadedFile& answer)
      -> VolumeResult<void> {
    auto memory = allocate(answer.declared_size);
    if (!memory) return std::unexpected(allocation_failed(answer.declared_size));
    target->bytes = *memory;
    target->allocated = true;
    target->plan();
    return {};
  };
  co_return co_await platform::with_scope(
      [&](platform::TaskScope& scope) -> asio::awaitable<VolumeResult<std::uint64_t>> {
        // A piece's memory is faulted in on the pool while its request goes
        // out; the scope sees each job to its end, also when the download
        // fails first.
        platform::TaskGroup<bool> faults(scope);
        DownloadAhead ahead = [target, &faults](std::uint64_t offset, std::uint64_t size) {
          if (!target->fault_ahead || platform::Runtime::current() == nullptr || offset >= target->bytes.size()) {
            return;
          }
          const std::uint64_t end = offset + std::min({size, kFaultAheadBytes, target->bytes.size() - offset});
          if (end - offset < kPoolCopyBytes) return;
          faults.spawn([](std::shared_ptr<MemoryTarget> target, std::uint64_t offset,
                          std::uint64_t end) -> asio::awaitable<bool> {
            auto done = co_await platform::spawn_blocking([target, offset, end] { target->fault_in(offset, end); });
            co_return done.has_value();
          }(target, offset, end));
        };
        auto done = co_await download_file(*this, std::move(request), config, std::move(writer),
                                           std::move(on_answer), std::move(ahead));
        // The memory must be left alone by the jobs once it is the caller's.
        co_await faults.join();
        if (!done) co_return std::unexpected(std::move(done.error()));
        target->zero_gaps();
        co_return done->declared_size;
      });
}

asio::awaitable<VolumeResult<SharedBytes>> VolumeClient::download_bytes(DownloadRequest request,
                                                                        DownloadConfig config) const {
  auto bytes = std::make_shared<Bytes>();
  auto allocate = [bytes](std::uint64_t size) -> std::optional<std::span<std::uint8_t>> {
    try {
      if (size > bytes->max_size()) return std::nullopt;
      // Left unwritten until download_into readies it: a zero fill would
      // be one more pass over the memory, on one thread, before any
      // request goes out.
      *bytes = platform::zeroed_bytes(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    return std::span(*bytes);
  };
  ZORBE_CO_TRY(done, co_await download_into(std::move(request), config, std::move(allocate)));
  co_return std::shared_ptr<const Bytes>(std::move(bytes));
}

asio::awaitable<VolumeResult<SharedBytes>> download_packed(const VolumeClient& client, const v2::GetFileRequest& pinned,
                                                           const v2::SignedPackEntryRef& entry, std::string expected_hash,
                                                           DownloadConfig config) {
  if (entry.size() == 0) co_return platform::share_bytes(Bytes());
  if (entry.size() > std::numeric_limits<std::uint64_t>::max() - entry.offset()) {
    co_return std::unexpected(VolumeClientError::transport("packed range overflows u64"));
  }
  const std::uint64_t end = entry.offset() + entry.size();
  SignedRequest request{TransportMethod::kGet, entry.signed_download_uri(),
                        {{"range", std::format("bytes={}-{}", entry.offset(), end - 1)}}, nullptr,
                        entry.size() <= kShortDownloadBytes};
  UrlRefresher refresh = [&client, pinned]() { return refresh_packed_url(client, pinned); };
  ZORBE_CO_TRY(answer, co_await signed_request_with_retry(
      client.transport(), "download pack", std::move(request), std::move(refresh),
      SignedRetryPolicy{.max_chunk_retries = config.max_chunk_retries, .throttle = nullptr,
                        .max_rate_limit_backoffs = 0}));
  const Bytes& body = *answer->body;
  if (body.size() != entry.size()) {
    co_return std::unexpected(VolumeClientError::transport(std::format(
        "packed range at offset {} returned {} bytes, expected {}", entry.offset(), body.size(), entry.size())));
  }
  ZORBE_CO_TRY(checked, co_await check_hash(std::move(expected_hash), answer->body, "packed range", entry.offset()));
  co_return std::move(answer->body);
}

asio::awaitable<VolumeResult<std::string>> refresh_packed_url(const VolumeClient& client, v2::GetFileRequest pinned) {
  ZORBE_CO_TRY(answer, co_await client.get_file(std::move(pinned)));
  if (answer->content_case() != v2::GetFileResponse::kPacked) {
    co_return std::unexpected(VolumeClientError::transport("URL refresh returned non-packed content"));
  }
  if (!answer->packed().has_pack()) {
    co_return std::unexpected(VolumeClientError::transport("URL refresh returned empty pack"));
  }
  co_return std::move(*answer->mutable_packed()->mutable_pack()->mutable_signed_download_uri());
}

asio::awaitable<VolumeResult<std::string>> refresh_chunk_url(const VolumeClient& client, v2::GetFileRequest pinned,
                                                             v2::SignedChunkRef chunk) {
  ZORBE_CO_TRY(answer, co_await client.get_file(std::move(pinned)));
  if (answer->content_case() != v2::GetFileResponse::kChunked) {
    co_return std::unexpected(VolumeClientError::transport("URL refresh returned non-chunked content"));
  }
  for (auto& candidate : *answer->mutable_chunked()->mutable_chunks()) {
    if (candidate.offset() != chunk.offset()) continue;
    if (!chunk.hash().empty() && candidate.hash() != chunk.hash()) continue;
    co_return std::move(*candidate.mutable_signed_download_uri());
  }
  co_return std::unexpected(VolumeClientError::transport(
      std::format("URL refresh returned no matching chunk at offset {}", chunk.offset())));
}

asio::awaitable<VolumeResult<void>> stream_chunks_to_writer(const VolumeClient& client, const v2::GetFileRequest& pinned,
                                                            std::vector<v2::SignedChunkRef> chunks, DownloadConfig config,
                                                            DownloadWriter writer, DownloadAhead ahead) {
  // The one small chunk of a small file is fetched as a short exchange;
  // the chunks of a large file go to the driver threads together.
  const bool short_exchange = chunks.size() == 1 && chunks.front().size() <= kShortDownloadBytes;
  auto read_one = [&client, &pinned, &config, &writer, &ahead, short_exchange](v2::SignedChunkRef chunk)
      -> asio::awaitable<VolumeResult<bool>> {
    if (ahead) ahead(chunk.offset(), chunk.size());
    SignedRequest request{TransportMethod::kGet, chunk.signed_download_uri(), {}, nullptr, short_exchange};
    UrlRefresher refresh = [&client, &pinned, chunk]() { return refresh_chunk_url(client, pinned, chunk); };
    ZORBE_CO_TRY(answer, co_await signed_request_with_retry(
        client.transport(), "download chunk", std::move(request), std::move(refresh),
        SignedRetryPolicy{.max_chunk_retries = config.max_chunk_retries, .throttle = nullptr,
                          .max_rate_limit_backoffs = 0}));
    const Bytes& body = *answer->body;
    if (body.size() != chunk.size()) {
      co_return std::unexpected(VolumeClientError::transport(std::format(
          "download chunk at offset {} returned {} bytes, expected {}", chunk.offset(), body.size(), chunk.size())));
    }
    ZORBE_CO_TRY(checked, co_await check_hash(chunk.hash(), answer->body, "download chunk", chunk.offset()));
    ZORBE_CO_TRY(written, co_await writer(chunk.offset(), std::move(answer->body)));
    co_return true;
  };
  ZORBE_CO_TRY(done, co_await parallel_for(std::move(chunks), std::max<std::uint64_t>(config.chunk_concurrency, 1),
                                           read_one));
  co_return VolumeResult<void>();
}

}  // namespace zorbe::volume
