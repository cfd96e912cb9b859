// Downloads: the GetFile call shared by every download, the in-memory
// download, and the pack-member and chunk reads with their checks and URL
// refreshes. Downloads onto the local disk are in to_disk.cc.

#include <algorithm>
#include <cstring>
#include <format>
#include <limits>
#include <mutex>
#include <new>

#include "zorbe/platform/log.h"
#include "zorbe/platform/runtime.h"
#include "content/types.h"
#include "operations/download.h"
#include "transport/concurrency.h"
#include "transport/signed_request.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {
namespace log = platform::log;
namespace {

// An empty expected hash skips the check; the comparison is byte for byte.
// The hash runs on the blocking pool: on the download's own strand the
// chunks of one file would be hashed one after the other.
asio::awaitable<VolumeResult<void>> check_hash(std::string expected, SharedBytes bytes, std::string_view what,
                                               std::uint64_t offset) {
  if (expected.empty()) co_return VolumeResult<void>();
  std::string actual;
  if (platform::Runtime::current() != nullptr) {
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

// The in-memory download's buffer: allocated once at the declared size,
// filled by concurrent writes under one lock that is never held across a
// suspension. Bytes beyond the declared size are dropped as they arrive,
// so the service's offsets can never make it grow.
struct MemoryBuffer {
  std::mutex mutex;
  Bytes bytes;
  bool sized = false;
};

}  // namespace

asio::awaitable<VolumeResult<SharedBytes>> VolumeClient::download_bytes(DownloadRequest request,
                                                                        DownloadConfig config) const {
  auto buffer = std::make_shared<MemoryBuffer>();
  DownloadWriter writer = [buffer](std::uint64_t offset, SharedBytes piece) -> asio::awaitable<VolumeResult<void>> {
    std::lock_guard lock(buffer->mutex);
    if (piece->size() > std::numeric_limits<std::uint64_t>::max() - offset) {
      co_return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
    }
    // download_file sizes the buffer before the first piece.
    if (!buffer->sized) co_return std::unexpected(VolumeClientError::transport("download buffer poisoned"));
    const std::uint64_t size = buffer->bytes.size();
    // An empty piece may have no storage at all: nothing to copy.
    if (offset >= size || piece->empty()) co_return VolumeResult<void>();
    const std::uint64_t n = std::min<std::uint64_t>(piece->size(), size - offset);
    std::memcpy(buffer->bytes.data() + offset, piece->data(), static_cast<std::size_t>(n));
    co_return VolumeResult<void>();
  };
  auto sizing = [buffer](const DownloadedFile& answer) -> VolumeResult<void> {
    const std::uint64_t declared_size = answer.declared_size;
    std::lock_guard lock(buffer->mutex);
    try {
      if (declared_size > buffer->bytes.max_size()) throw std::bad_alloc();
      buffer->bytes.assign(static_cast<std::size_t>(declared_size), 0);
    } catch (const std::bad_alloc&) {
      return std::unexpected(VolumeClientError::transport(
          std::format("download buffer of {} bytes could not be allocated", declared_size)));
    }
    buffer->sized = true;
    return {};
  };
  ZORBE_CO_TRY(done, co_await download_file(*this, std::move(request), config, std::move(writer), sizing));
  std::lock_guard lock(buffer->mutex);
  co_return std::make_shared<const Bytes>(std::move(buffer->bytes));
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
