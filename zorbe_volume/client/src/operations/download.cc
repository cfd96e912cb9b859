// Downloads: the GetFile call shared by every download, the in-memory
// download, and the pack-member and chunk reads with their checks and URL
// refreshes. Downloads onto the local disk are in to_disk.cc.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <format>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "zorbe/platform/log.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/platform/try.h"
#include "content/types.h"
#include "operations/download.h"
#include "transport/concurrency.h"
#include "transport/signed_request.h"

namespace zorbe::volume {
namespace log = platform::log;
namespace {

// Up to this size a hash costs less than the two thread hand-overs of a
// job on the blocking pool (tens of microseconds).
constexpr std::size_t kInlineHashBytes = 128 * 1024;

// An empty expected hash skips the check; the comparison is byte for byte.
// Larger pieces are hashed on the blocking pool: on the download's own
// strand the chunks of one file would be hashed one after the other.
asio::awaitable<VolumeResult<void>> check_hash(std::string expected, SharedBytes bytes, std::string_view what,
                                               std::uint64_t offset) {
  if (expected.empty()) co_return VolumeResult<void>();
  std::string actual;
  if (bytes->size() > kInlineHashBytes && platform::Runtime::current() != nullptr) {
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
                                                            DownloadPrepare prepare) {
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
      ZORBE_CO_TRY(streamed, co_await stream_chunks_to_writer(client, *pinned, std::move(chunks), config, writer));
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

// Pieces smaller than this are copied on the download's own thread: a hop
// to the blocking pool would cost more than the copy.
constexpr std::size_t kPoolCopyBytes = 256 * 1024;
constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
// Memory faulted in per job when a download buffer is readied, and the
// slice a job takes at a time. Faults of one process contend with each
// other in the kernel: on the machines measured two threads faulted a
// gigabyte in as fast as eight.
constexpr std::size_t kFaultInBytesPerJob = 256 * 1024 * 1024;
constexpr std::size_t kMaxFaultInJobs = 2;
constexpr std::size_t kFaultInSlice = 16 * kHugePageBytes;

// The in-memory download's target: the caller's memory of the declared
// size. Large pieces are copied in on the blocking pool, several at once;
// a piece that overlaps one being copied waits for it, so that one written
// last wins whole. Bytes beyond the size are dropped as they arrive, so
// the service's offsets can never reach past the memory, and what no piece
// covered is zeroed at the end. `mutex` guards the range lists and is
// never held during a copy or across a suspension.
//
// Fresh memory is readied for its first write while the pieces are
// fetched: the kernel zeroes and maps each page on the thread that touches
// it first, which for a large file costs as much as the transfer, and
// behind the transfer next to nothing. Jobs on the blocking pool fault it
// in slice by slice from the front, where the first pieces land, and each
// copy has the kernel fault in its own range before it writes, in case it
// got ahead of them: a fault taken by a write costs several times one
// taken on request. Faulting in changes no byte, so it may run beside the
// copies; where the kernel refuses it the memory simply faults in as it is
// written. The memory asks for transparent huge pages, which cut the page
// table work to one entry per 2 MiB; under virtualisation they may still
// cost seconds per gigabyte when the host must provide the memory anew
// (a guest hands large blocks it freed back to the host after a few
// seconds), which only overlapping the transfer can hide.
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
  // One permit per pool job (copy or fault-in) that has ended (or was
  // never run); `queued` counts those started, touched only on the
  // download's executor.
  platform::Semaphore jobs_ended{0};
  std::uint64_t queued = 0;
  // The huge-page-aligned part of `bytes` that the fault-in jobs ready,
  // the next slice of it to take, and whether to stop taking slices.
  std::uintptr_t fault_begin = 0;
  std::uintptr_t fault_end = 0;
  std::atomic<std::uintptr_t> fault_next{0};
  std::atomic<bool> fault_stop{false};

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
    fault_in(begin, end);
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
      if (r.begin > done) zero(done, r.begin);
      done = std::max(done, r.end);
    }
    if (bytes.size() > done) zero(done, bytes.size());
  }

  void zero(std::uint64_t begin, std::uint64_t end) {
    fault_in(begin, end);
    std::memset(bytes.data() + begin, 0, static_cast<std::size_t>(end - begin));
  }

  // Faults in the pages that hold bytes [begin, end), unless a fault-in
  // job got there first. Whole pages: each holds some byte of the memory,
  // so it lies in memory of the caller's.
  void fault_in(std::uint64_t begin, std::uint64_t end) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t from = (base + begin) & ~(page - 1);
    const std::uintptr_t to = (base + end + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }

  // Asks for huge pages for the memory and says how many fault-in jobs
  // it is worth (none for memory of less than two huge pages).
  std::size_t plan_fault_in() {
    if (bytes.size() < 2 * kHugePageBytes) return 0;
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
    fault_begin = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    fault_end = (first + bytes.size()) & ~(kHugePageBytes - 1);
    if (fault_end <= fault_begin) return 0;
    fault_next.store(fault_begin, std::memory_order_relaxed);
    ::madvise(reinterpret_cast<void*>(fault_begin), fault_end - fault_begin, MADV_HUGEPAGE);
    return std::clamp<std::size_t>(std::min((fault_end - fault_begin) / kFaultInBytesPerJob,
                                            platform::available_parallelism()),
                                   1, kMaxFaultInJobs);
  }

  // What one fault-in job does: slices from the front until none is left
  // or the download has ended.
  void fault_in_slices() {
    while (!fault_stop.load(std::memory_order_relaxed)) {
      const std::uintptr_t from = fault_next.fetch_add(kFaultInSlice, std::memory_order_relaxed);
      if (from >= fault_end) return;
      ::madvise(reinterpret_cast<void*>(from), std::min(fault_end - from, kFaultInSlice), MADV_POPULATE_WRITE);
    }
  }
};

// Gives back one permit of `jobs_ended` when the pool job holding it ends,
// or is dropped without running.
struct JobTicket {
  std::shared_ptr<MemoryTarget> target;
  explicit JobTicket(std::shared_ptr<MemoryTarget> t) : target(std::move(t)) {}
  JobTicket(JobTicket&& o) noexcept : target(std::move(o.target)) {}
  ~JobTicket() {
    if (target) target->jobs_ended.add_permits(1);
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
    ++target->queued;
    auto copied = co_await platform::spawn_blocking(
        [piece = std::move(piece), offset, length, ticket = JobTicket(target)] {
          ticket.target->copy(offset, *piece, length);
        });
    if (!copied) co_return std::unexpected(VolumeClientError::transport("background task failed"));
    co_return VolumeResult<void>();
  };
  DownloadPrepare on_answer = [target, allocate = std::move(allocate)](const DownloadedFile& answer)
      -> VolumeResult<void> {
    auto memory = allocate(answer.declared_size);
    if (!memory) return std::unexpected(allocation_failed(answer.declared_size));
    target->bytes = *memory;
    target->allocated = true;
    const std::size_t jobs = target->plan_fault_in();
    platform::Runtime* runtime = platform::Runtime::current();
    for (std::size_t j = 0; j < jobs; ++j) {
      if (runtime == nullptr) {
        target->fault_in_slices();
        break;
      }
      // Started now and awaited at the end through the ticket, not here:
      // the fetches go out meanwhile.
      ++target->queued;
      (void)runtime->spawn_blocking([ticket = JobTicket(target)] { ticket.target->fault_in_slices(); });
    }
    return {};
  };
  auto done = co_await download_file(*this, std::move(request), config, std::move(writer), std::move(on_answer));
  // Every piece has been written, or none will be: what is left unfaulted
  // faults in as it is zeroed, or never.
  target->fault_stop.store(true, std::memory_order_relaxed);
  // Copies and fault-in jobs cut off by a failure still run: none may touch
  // the memory after the return.
  if (target->queued > 0) {
    auto all = co_await target->jobs_ended.acquire(static_cast<std::size_t>(target->queued));
    if (all) all->forget();
  }
  if (!done) co_return std::unexpected(std::move(done.error()));
  target->zero_gaps();
  co_return done->declared_size;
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
                        {{"range", std::format("bytes={}-{}", entry.offset(), end - 1)}}, nullptr};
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
                                                            DownloadWriter writer) {
  auto read_one = [&client, &pinned, &config, &writer](v2::SignedChunkRef chunk)
      -> asio::awaitable<VolumeResult<bool>> {
    SignedRequest request{TransportMethod::kGet, chunk.signed_download_uri(), {}, nullptr};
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
