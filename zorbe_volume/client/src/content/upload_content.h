// The reads of an UploadContent (the type is public, in
// zorbe/volume/upload_files.h, which says what its three sources are), the
// ByteSource over one, the local forms of its reads, the metadata an upload
// records for a file, and the retry rule of remote ranged reads.
//
// Every read of file content goes through read_content, which returns
// exactly slice.len bytes (and their hash when asked for) or a kTransport
// error, or through its local forms, the same reads of a local file made
// on a thread free to block: whole slices into a pooled buffer
// (UploadSource::read_here, and read_run, which lets one job of the
// blocking pool read many small files), or block by block through a
// visitor (read_through, which keeps nothing). Callers choose by what a
// content or source offers, never by asking whether it is a local file.
// read_content_chunk is read_content into a fresh buffer, without a hash.
// Nothing compares a local read with the size recorded earlier: a file
// that shrank fails with "unexpected end of file", one that grew is read
// as it is now.
//
// Thread safety: contents and sources are immutable and may be read from
// any number of threads at once; the other functions are pure or read
// only what they are given.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_UPLOAD_CONTENT_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_UPLOAD_CONTENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "content/slice.h"
#include "content/types.h"
#include "transport/errors.h"
#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/error.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/volume/error.h"
#include "transport/exchange.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

// `slice` of the content in the way ByteSource::read_into describes: a
// local file fills a buffer of options.buffers, read (and hashed when
// asked) in one job of the runtime's blocking pool; inline bytes are
// shared; a remote body is the transport's, read with ranged GETs through
// the source's transport and its signed-URL limiter (three attempts,
// retrying transport failures, 429 and 5xx; see remote_read_decision).
asio::awaitable<VolumeResult<ReadChunk>> read_content(UploadContent content, Slice slice, ReadOptions options);
// The same read into a fresh buffer, without a hash.
asio::awaitable<VolumeResult<SharedBytes>> read_content_chunk(UploadContent content, Slice slice);

// Local content measured again (its current size; a file a walk found
// where it was found, and only while it is the file the walk measured);
// other content as it is.
asio::awaitable<VolumeResult<UploadContent>> refresh_local_path(UploadContent content);

// Local content only: the mode masked with 0o7777 and the modification
// time, from a status query on the calling thread; nothing when that query
// fails or finds other than the regular file it reads (for a file a walk
// found: the file the walk measured), or for other content. Owner and
// group are never captured.
std::optional<FileMetadata> local_file_metadata(const UploadContent& content);

// The byte source of one file during an upload; a local file's has a
// local form.
class UploadSource final : public ByteSource {
 public:
  explicit UploadSource(UploadContent content) : content_(std::move(content)) {}
  asio::awaitable<VolumeResult<SharedBytes>> read_chunk(Slice slice) const override {
    return read_content_chunk(content_, slice);
  }
  asio::awaitable<VolumeResult<ReadChunk>> read_into(Slice slice, ReadOptions options) const override {
    return read_content(content_, slice, std::move(options));
  }
  bool has_local_form() const override { return content_.is_local(); }
  // Into a buffer of options.buffers (none: a fresh one; one of the same
  // length is only shortened, not cleared), hashed when asked; a failed
  // read gives the buffer back.
  VolumeResult<ReadChunk> read_here(Slice slice, const ReadOptions& options) const override;

 private:
  UploadContent content_;
};

// The error of a job of local reads that the blocking pool did not run.
VolumeClientError local_read_job_failed(const platform::PlatformError& error);

// Runs `job` (local reads made on its thread, returning VolumeResult<T>) as
// one job of the runtime's blocking pool.
template <class F>
auto in_local_read_job(F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto done = co_await platform::spawn_blocking(std::move(job));
  if (!done) co_return std::unexpected(local_read_job_failed(done.error()));
  co_return std::move(*done);
}

// One member of read_run: its source, read whole.
struct RunMember {
  std::shared_ptr<const ByteSource> source;
  std::uint64_t size = 0;
};

// The members read whole and hashed, one after another in their order,
// into buffers of `buffers`: consecutive members with a local form in one
// job of the blocking pool (one hand-over there and back for the lot
// rather than per member), any other by read_into. The first failure ends
// the run: it is the last read given back, and no member after it is read.
asio::awaitable<std::vector<VolumeResult<ReadChunk>>> read_run(std::vector<RunMember> run,
                                                              std::shared_ptr<platform::BufferPool> buffers);

// The local form of a read of local or inline content, for a caller on a
// thread free to block: `slice` handed to `use` as it is read, a local
// file's block by block through `block` (not empty) while each is still in
// the processor's cache, inline bytes in one piece; nothing is kept. Gives
// the metadata the content captures: a local file's from a status query of
// the file it read (of its path when the slice is empty), none for inline
// content. Remote content is not read here (read_into reads it); nothing is
// handed to `use`.
VolumeResult<std::optional<FileMetadata>> read_through(const UploadContent& content, Slice slice,
                                                       std::span<std::uint8_t> block,
                                                       const std::function<void(std::span<const std::uint8_t>)>& use);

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
