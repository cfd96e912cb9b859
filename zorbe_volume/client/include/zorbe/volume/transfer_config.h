// The limits a caller sets on the volume client's transfers.
//
// `UploadConfig` and `DownloadConfig` are plain values, filled from the
// Python `config` dicts (defaults for every key not given) and copied into
// each operation; nothing here checks ranges. Consumers use every count as
// max(value, 1), and an upload refuses a `chunk_size` or `max_pack_bytes`
// above `kMaxObjectBytes` when one of its batches starts, so a bad value
// fails the operation that uses it rather than the dict reader.
//
// How these values bound the memory of an upload, a preparation and a
// download: src/memory.md. The client's own sizes (which work goes to which
// thread, how large its blocks are) are in src/tuning.h.
//
// Thread safety: plain values; copy freely.

#ifndef ZORBE_VOLUME_TRANSFER_CONFIG_H_
#define ZORBE_VOLUME_TRANSFER_CONFIG_H_

#include <cstddef>
#include <cstdint>

namespace zorbe::volume {

// Largest chunk or data pack an upload accepts (64 MiB).
inline constexpr std::uint64_t kMaxObjectBytes = 64ull * 1024 * 1024;

struct UploadConfig {
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  std::uint64_t max_pack_bytes = 4 * 1024 * 1024;
  std::size_t file_concurrency = 4;
  std::size_t chunk_concurrency = 64;
  std::size_t batch_size = 500;
  std::size_t max_chunk_retries = 3;
  std::size_t max_rate_limit_retries = 8;
  std::size_t max_commit_retries = 3;

  friend bool operator==(const UploadConfig&, const UploadConfig&) = default;
};

struct DownloadConfig {
  std::size_t chunk_concurrency = 32;
  std::size_t max_chunk_retries = 3;

  friend bool operator==(const DownloadConfig&, const DownloadConfig&) = default;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_TRANSFER_CONFIG_H_
