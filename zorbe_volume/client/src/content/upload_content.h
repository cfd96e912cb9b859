// The upload sources' own reads: the ByteSource over an UploadContent,
// the metadata an upload records for a file, and the retry rule of remote
// ranged reads. UploadContent itself is public (zorbe/volume/upload.h).
//
// Thread safety: sources are immutable; the functions are pure.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_UPLOAD_CONTENT_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_UPLOAD_CONTENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "content/slice.h"
#include "content/types.h"
#include "transport/errors.h"
#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/duration.h"
#include "zorbe/volume/error.h"
#include "transport/exchange.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/upload.h"

namespace zorbe::volume {

// The byte source of one file during an upload.
class UploadSource final : public ByteSource {
 public:
  explicit UploadSource(UploadContent content) : content_(std::move(content)) {}
  asio::awaitable<VolumeResult<SharedBytes>> read_chunk(Slice slice) const override {
    return content_.read_chunk(slice);
  }
  asio::awaitable<VolumeResult<ReadChunk>> read_into(Slice slice, ReadOptions options) const override {
    return content_.read_into(slice, std::move(options));
  }

 private:
  UploadContent content_;
};

// Reads `slice` of the local file at `path` on the calling thread, into a
// buffer of `buffers` (none: a fresh one; one of the same length is only
// shortened, not cleared), and hashes it when asked (with `tree`, also as
// its part of the file's hash tree). A failed read gives the buffer back.
VolumeResult<ReadChunk> read_local_now(const std::string& path, Slice slice,
                                       const std::shared_ptr<platform::BufferPool>& buffers, bool hash, bool tree);

// A file's own metadata, else what its content captures.
std::optional<FileMetadata> effective_metadata(const UploadFile& file);

// The delay before remote attempt `attempt` + 1: base = attempt * 100 plus
// SipHash-1-3 (keys 0) of url ++ 0xFF ++ offset ++ attempt (both 8 bytes
// little-endian) mod (base / 4 + 1).
platform::Duration remote_retry_delay(std::string_view url, std::uint64_t offset, std::uint64_t attempt);

// The retry rule of a remote ranged read of `slice` after attempt `attempt`
// (1-based, three in all): a transport failure, 429 or 5xx waits
// remote_retry_delay and tries again; a 2xx of the range's length is done;
// a 2xx of another length, 400, 401, 403 and every other status fail with
// their text, as does a retried status on the last attempt (a transport
// failure on it is handed back as it is).
VolumeRetryDecision remote_read_decision(std::string_view url, Slice slice, std::uint64_t attempt,
                                         const VolumeResult<TransportResponse>& answer);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_UPLOAD_CONTENT_H_
