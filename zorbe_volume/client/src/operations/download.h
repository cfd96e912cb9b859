// The reads behind VolumeClient's downloads: the GetFile answer (inline
// bytes, one pack member, or chunks) handed piece by piece to a writer,
// with the length and hash checks and the URL refreshes of object reads.
//
// Thread safety: as VolumeClient; a writer is called concurrently for
// chunked content.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_DOWNLOAD_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_DOWNLOAD_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/volume/client.h"

namespace zorbe::volume {

// Receives each verified piece of a download at its byte offset. Pieces
// arrive in any order and, for chunked content, several calls run at once:
// a writer must be safe for that.
using DownloadWriter =
    std::function<asio::awaitable<VolumeResult<void>>(std::uint64_t offset, SharedBytes bytes)>;

// What download_file learned from the GetFile answer.
struct DownloadedFile {
  std::optional<v2::FileInfo> file;
  // FileInfo.size, or 0 when the answer has no file record.
  std::uint64_t declared_size = 0;
};

using DownloadPrepare = std::function<VolumeResult<void>(const DownloadedFile&)>;

// Told the range of the file [offset, offset + size) that an object read
// is about to fetch, right before the request goes out, so that a writer
// can ready its memory for the piece while it is on its way.
using DownloadAhead = std::function<void(std::uint64_t offset, std::uint64_t size)>;

// GetFile, then the content to `writer`: inline bytes at offset 0, a pack
// member (one ranged GET) at offset 0, or every chunk at its offset
// (up to max(chunk_concurrency, 1) at once, first failure in chunk order
// ends it). Object reads check length and hash and refresh their URL
// through GetFile pinned to the answered version. Logs "download start"
// and, on success, "download complete" at info.
//
// `prepare`, when given, is called once with what the answer declared,
// before any piece reaches the writer; its error ends the download.
// `ahead`, when given, is called before each object read.
asio::awaitable<VolumeResult<DownloadedFile>> download_file(const VolumeClient& client, DownloadRequest request,
                                                            DownloadConfig config, DownloadWriter writer,
                                                            DownloadPrepare prepare = {}, DownloadAhead ahead = {});

// Member and chunk reads (used by download_file).
asio::awaitable<VolumeResult<SharedBytes>> download_packed(const VolumeClient& client, const v2::GetFileRequest& pinned,
                                                           const v2::SignedPackEntryRef& entry, std::string expected_hash,
                                                           DownloadConfig config);
asio::awaitable<VolumeResult<void>> stream_chunks_to_writer(const VolumeClient& client, const v2::GetFileRequest& pinned,
                                                            std::vector<v2::SignedChunkRef> chunks, DownloadConfig config,
                                                            DownloadWriter writer, DownloadAhead ahead = {});
asio::awaitable<VolumeResult<std::string>> refresh_packed_url(const VolumeClient& client, v2::GetFileRequest pinned);
asio::awaitable<VolumeResult<std::string>> refresh_chunk_url(const VolumeClient& client, v2::GetFileRequest pinned,
                                                             v2::SignedChunkRef chunk);

// The GetFile request pinned to the answered version (its selector
// replaced by the version id); kTransport "GetFile returned chunked content
// without a version" when the answer has none.
VolumeResult<v2::GetFileRequest> pinned_file_request(v2::GetFileRequest request,
                                                     const v2::VersionInfo* version);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_DOWNLOAD_H_
