/*
 * Opens the contents an upload can draw on (bytes in memory, a local file, a remote URL) and reads
 * slices of them. read_content picks the way: a local slice is read and hashed in one blocking
 * job, while inline and remote bytes are fetched first and then go through hash_read. Remote reads
 * run in a retry loop whose verdicts come from remote_read_decision and whose waits come from
 * remote_retry_delay. read_run reads many whole members in order, putting neighbours with a local
 * form into one job. The variant index (0 inline, 1 local, 2 remote) is fixed by the factory
 * functions, and size() depends on it.
 */
#include <algorithm>
#include <cstdint>
#include <format>
#include <iterator>
#include <limits>

#include "content/local_files.h"
#include "content/siphash.h"
#include "zorbe/platform/log.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/runtime.h"
#include "content/upload_content.h"
#include "transport/errors.h"
#include "transport/log_target.h"
#include "zorbe/platform/wall_clock.h"
#include "zorbe/platform/try.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {
namespace {

// The number of the last attempt: a retryable failure of attempt 1 or 2 is tried again, that of
// attempt 3 is final.
constexpr std::uint64_t kRemoteAttempts = 3;

// Least significant byte first whatever the machine's own order: 0x0102 is appended as 02 01 and
// six zero bytes.
void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

VolumeResult<SharedBytes> read_inline(const SharedBytes& bytes, Slice slice) {
  const std::uint64_t size = bytes->size();
  // The sum saturates instead of wrapping. With offset 10 and the largest length a wrapped end
  // would be 9 and could pass the check below; the saturated one exceeds the size of the buffer.
  const std::uint64_t end =
      slice.len > std::numeric_limits<std::uint64_t>::max() - slice.offset ? std::numeric_limits<std::uint64_t>::max()
                                                                             : slice.offset + slice.len;
  if (end > size) {
    return std::unexpected(VolumeClientError::transport(
        std::format("read_chunk out of range: {}+{} > {}", slice.offset, slice.len, size)));
  }
  // The whole buffer is shared as it is; a part of it is copied, because a
  // shared buffer cannot stand for a range of another.
  if (slice.offset == 0 && slice.len == size) return bytes;
  // The length comes from the caller and may be large, so a failed allocation is reported as a
  // read error instead of leaving as an exception.
  try {
    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(slice.offset);
    return platform::share_bytes(platform::bytes_of(std::span(first, static_cast<std::size_t>(slice.len))));
  } catch (const std::bad_alloc&) {
    return std::unexpected(VolumeClientError::transport(std::format("cannot allocate {} bytes", slice.len)));
  }
}

// Reads `slice` of the local file `source` on the calling thread, into a
// buffer of `buffers` (none: a fresh one; one of the same length is only
// shortened, not cleared), and hashes it when asked (with `tree`, also as
// its part of the file's hash tree). A failed read gives the buffer back.
VolumeResult<ReadChunk> read_local_now(const LocalFileSource& source, Slice slice,
                                       const std::shared_ptr<platform::BufferPool>& buffers, bool hash, bool tree) {
  platform::Bytes buffer;
  // Where size_t has 32 bits, a plain cast would turn a length of 2^32 + 5 into 5; the clamp asks
  // for the largest size instead.
  if (buffers) buffer = buffers->take(static_cast<std::size_t>(std::min<std::uint64_t>(slice.len, SIZE_MAX)));
  if (auto read = local_fs::read_range_into(source, slice.offset, slice.len, buffer); !read) {
    if (buffers) buffers->give(std::move(buffer));
    return std::unexpected(std::move(read.error()));
  }
  ReadChunk out;
  // Hash before the next line moves the buffer away. This fills only the hash and the tree part of
  // `out`, so the data can follow.
  if (hash) hash_read_bytes(buffer, slice.offset, tree, out);
  out.data = buffers ? buffers->share(std::move(buffer)) : platform::share_bytes(std::move(buffer));
  return out;
}

// One blocking job reads the range and hashes it when asked: one hand-over
// per read, however many uses follow.
asio::awaitable<VolumeResult<ReadChunk>> read_local(UploadContent content, Slice slice, ReadOptions options) {
  // The buffer slot first: a read waiting for one holds no job permit.
  ZORBE_CO_TRY(slot, co_await options.buffer_slot());
  ZORBE_CO_TRY(job, co_await options.job_permit());
  // The job owns its copy of the content, which keeps the file source alive, and takes just the
  // option fields it uses, not the limiters.
  auto done = co_await in_local_read_job(
      [content = std::move(content), slice, buffers = options.buffers, hash = options.hash, tree = options.tree] {
        return read_local_now(content.local(), slice, buffers, hash, tree);
      });
  // The permit bounds blocking work, which is over here, so the next read may start its job
  // without waiting for this coroutine to end.
  job->release();
  // Only a successful read has bytes to tie the slot to; after a failure the slot is given back
  // when this frame lets go of it. A null slot means there is no limit, and hold() must not be
  // given one. On success the bytes and `done->slot` share the same slot, so the receiver can
  // release it early.
  if (done && *slot) {
    done->data = BufferSlot::hold(std::move(done->data), *slot);
    done->slot = std::move(*slot);
  }
  co_return done;
}

// `source` is a reference into the content held by read_content's frame, which outlives this
// await.
asio::awaitable<VolumeResult<SharedBytes>> read_remote(const RemoteUrlSource& source, Slice slice) {
  // An HTTP byte range names its last byte and cannot express an empty one, so no request is made.
  // This comes before the range checks, so an empty slice succeeds at any offset.
  if (slice.len == 0) co_return platform::share_bytes(platform::Bytes());
  // Tested by subtraction, before the sum below could wrap to a small end and pass as being in
  // range.
  if (slice.len > std::numeric_limits<std::uint64_t>::max() - slice.offset) {
    co_return std::unexpected(VolumeClientError::transport("remote range overflows u64"));
  }
  const std::uint64_t end = slice.offset + slice.len;
  if (end > source.size) {
    co_return std::unexpected(VolumeClientError::transport(
        std::format("remote read_chunk out of range: {}+{} > {}", slice.offset, slice.len, source.size)));
  }
  // The last position is inclusive: offset 1000 and length 500 ask for bytes=1000-1499.
  const HeaderList headers{{"range", std::format("bytes={}-{}", slice.offset, end - 1)}};
  // Lives outside both lambdas: `send` sets it anew for each attempt and `classify` reads it, so
  // the logged time covers the last attempt without the earlier ones and their waits.
  Duration started;
  auto send = [&](std::uint64_t) {
    started = platform::unix_now();
    return request_signed_url(source.transport, TransportMethod::kGet, source.url, headers, nullptr, slice.len);
  };
  auto classify = [&](std::uint64_t attempt, const VolumeResult<TransportResponse>& answer) {
    VolumeRetryDecision decision = remote_read_decision(source.url, slice, attempt, answer);
    // "Done" is also the verdict on a transport failure of the last attempt, which has no answer
    // and must not be logged as a read.
    if (decision.is_done() && answer) {
      platform::log::debug(kLogTarget, "remote range read offset={} bytes={} attempt={} elapsed_ms={}",
                           slice.offset, slice.len, attempt, platform::elapsed_since(started).as_millis());
    }
    return decision;
  };
  ZORBE_CO_TRY(answer, co_await platform::retry_loop(send, classify));
  // The verdict lets a body through only when its length equals slice.len, which is what callers
  // of a read rely on.
  co_return std::move(answer->body);
}

}  // namespace

// The wait grows with the attempt and gets up to a quarter on top. For attempt 2 the base is 200
// ms and the remainder is taken modulo 200 / 4 + 1 = 51, giving 200 to 250 ms; attempt 1 gives 100
// to 125 ms. The extra part is a hash of URL, offset and attempt, not a random number: the same
// read waits equally long each time, while slices failing together tend to spread out.
platform::Duration remote_retry_delay(std::string_view url, std::uint64_t offset, std::uint64_t attempt) {
  std::vector<std::uint8_t> input(url.begin(), url.end());
  // 0xFF occurs in no valid UTF-8 text, so it marks where the URL ends and the fixed-width numbers
  // begin.
  input.push_back(0xFF);
  put_le64(input, offset);
  put_le64(input, attempt);
  const std::uint64_t h = siphash<1, 3>(0, 0, input);
  const Duration base = Duration::from_millis(100).saturating_mul(attempt);
  return base.saturating_add(Duration::from_millis(h % (base.as_millis() / 4 + 1)));
}

// Sorts an answer into done, retry or fail. A 2xx is judged by its length alone, and a wrong
// length is not retried. 400, 401 and 403 fail at once, since asking again with the same URL would
// not help if it has expired. Any other status, such as 404, also fails at once, apart from 429
// and those from 500 up.
VolumeRetryDecision remote_read_decision(std::string_view url, Slice slice, std::uint64_t attempt,
                                         const VolumeResult<TransportResponse>& answer) {
  // A transport failure, 429 or 5xx is retried until the last attempt,
  // which hands back what it got.
  auto retry_or = [&](VolumeRetryDecision last) {
    return attempt < kRemoteAttempts ? VolumeRetryDecision::retry_after(remote_retry_delay(url, slice.offset, attempt))
                                     : last;
  };
  // On the last attempt "done" lets the transport's own error reach the caller instead of a new
  // one made here.
  if (!answer) return retry_or(VolumeRetryDecision::done());
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    // A longer answer is read only up to the range's length: what it
    // announced is reported instead, or at least one byte more.
    const std::uint64_t got = !answer->body_truncated ? answer->body->size()
                              : answer->content_length && *answer->content_length > slice.len
                                  ? *answer->content_length
                                  : slice.len + 1;
    // For a slice of 100 bytes: a complete body of 60 counts as 60, a cut-off one announced as
    // 5000 counts as 5000, and a cut-off one without a usable announcement counts as 101. None of
    // them equals 100, so each fails with the number it is given here.
    if (got == slice.len) return VolumeRetryDecision::done();
    return VolumeRetryDecision::fail(VolumeClientError::transport(
        std::format("remote range at offset {} returned {} bytes, expected {}", slice.offset, got, slice.len)));
  }
  if (status == 400 || status == 401 || status == 403) {
    return VolumeRetryDecision::fail(VolumeClientError::transport(
        std::format("remote URL rejected ranged GET with HTTP {}, likely expired", status)));
  }
  auto failed = VolumeRetryDecision::fail(
      VolumeClientError::transport(std::format("remote ranged GET failed: HTTP {}", status)));
  // A 503 on attempt 1 waits and tries again; on attempt 3 `retry_or` hands back `failed`, so the
  // caller sees the HTTP status.
  return status == 429 || status >= 500 ? retry_or(std::move(failed)) : failed;
}

UploadContent UploadContent::inline_bytes(SharedBytes bytes) {
  // Null becomes an empty buffer here, so that size() and read_inline can use the pointer without
  // a test.
  if (!bytes) bytes = platform::share_bytes(platform::Bytes());
  return UploadContent(Source(std::in_place_index<0>, std::move(bytes)));
}

// The size is taken as given, without a request; read_remote checks slices against it.
UploadContent UploadContent::remote(std::string url, HttpTransport transport, std::uint64_t size) {
  return UploadContent(Source(std::in_place_index<2>, std::make_shared<const RemoteUrlSource>(RemoteUrlSource{
                                                          std::move(url), std::move(transport), size})));
}

asio::awaitable<VolumeResult<UploadContent>> UploadContent::local_path(std::string path) {
  // The job gets a copy of the path, because the original is moved into the source afterwards.
  // Failure has two layers: the outer result tells whether the job ran, the inner one whether the
  // file could be measured.
  auto measured = co_await platform::spawn_blocking([path] { return local_fs::file_size(path); });
  if (!measured) co_return std::unexpected(VolumeClientError::transport("background task failed"));
  ZORBE_CO_TRY(size, std::move(*measured));
  co_return UploadContent(Source(std::in_place_index<1>, std::make_shared<const LocalFileSource>(
                                                             LocalFileSource{std::move(path), *size, std::nullopt})));
}

// Measures on the calling thread, so it belongs on one that may block; local_path is the form to
// await.
VolumeResult<UploadContent> UploadContent::local_path_blocking(std::string path) {
  ZORBE_TRY(measured, local_fs::file_size(path));
  return UploadContent(Source(std::in_place_index<1>, std::make_shared<const LocalFileSource>(
                                                          LocalFileSource{std::move(path), *measured, std::nullopt})));
}

// Does not touch the disk: the caller vouches for the size.
UploadContent UploadContent::local_file(std::string path, std::uint64_t size) {
  return local_file(LocalFileSource{std::move(path), size, std::nullopt});
}

UploadContent UploadContent::local_file(LocalFileSource source) {
  return UploadContent(Source(std::in_place_index<1>, std::make_shared<const LocalFileSource>(std::move(source))));
}

// For a local file this is the size recorded when the content was made, not the one it has now;
// refresh_local_path measures it again.
std::uint64_t UploadContent::size() const {
  switch (source_.index()) {
    case 0: return std::get<0>(source_)->size();
    case 1: return std::get<1>(source_)->size;
    default: return std::get<2>(source_)->size;
  }
}

asio::awaitable<VolumeResult<UploadContent>> refresh_local_path(UploadContent content) {
  if (!content.is_local()) co_return content;
  if (!content.local().found) co_return co_await UploadContent::local_path(content.local().path);
  // A file a walk found is measured again where it was found, and must
  // still be the file the walk measured.
  auto measured = co_await platform::spawn_blocking([content] { return local_fs::found_file_size(content.local()); });
  if (!measured) co_return std::unexpected(VolumeClientError::transport("background task failed"));
  ZORBE_CO_TRY(size, std::move(*measured));
  // Copying the whole source keeps `found`, so later reads still go to the file where the walk
  // found it. The old source is const and may be shared, so a new content carries the new size and
  // other copies keep theirs.
  LocalFileSource source = content.local();
  source.size = *size;
  co_return UploadContent::local_file(std::move(source));
}

std::optional<FileMetadata> local_file_metadata(const UploadContent& content) {
  if (!content.is_local()) return std::nullopt;
  return local_fs::file_metadata(content.local());
}

// Default options ask for no hash, pool or limit, so the bytes are all there is to hand on.
asio::awaitable<VolumeResult<SharedBytes>> read_content_chunk(UploadContent content, Slice slice) {
  ZORBE_CO_TRY(read, co_await read_content(std::move(content), slice, {}));
  co_return std::move(read->data);
}

// Pool and buffer slots matter only to a local read. For the other two kinds `options` serves the
// hashing alone, and `content` stays in this frame while the remote read refers to it.
asio::awaitable<VolumeResult<ReadChunk>> read_content(UploadContent content, Slice slice, ReadOptions options) {
  if (content.is_local()) co_return co_await read_local(std::move(content), slice, std::move(options));
  ZORBE_CO_TRY(data, content.is_inline() ? read_inline(content.inline_data(), slice)
                                         : co_await read_remote(content.remote_source(), slice));
  co_return co_await hash_read(std::move(*data), slice.offset, options);
}

// The content must be a local one. This is the routine that read_local runs inside its job, called
// directly and without a slot, so the result's `slot` stays null.
VolumeResult<ReadChunk> UploadSource::read_here(Slice slice, const ReadOptions& options) const {
  return read_local_now(content_.local(), slice, options.buffers, options.hash, options.tree);
}

VolumeClientError local_read_job_failed(const platform::PlatformError& error) {
  return VolumeClientError::transport(std::format("local file read task failed: {}", error.to_string()));
}

// Results come in the order of `run` and stop after the first failure, so the list may be shorter
// than `run` and only its last entry can be an error. Take members A, B, C, D where only C lacks a
// local form: one job reads A and B, C is awaited by itself, and a second job reads D. If B fails,
// the result is A's read and B's error, and C and D are not read.
asio::awaitable<std::vector<VolumeResult<ReadChunk>>> read_run(std::vector<RunMember> run,
                                                              std::shared_ptr<platform::BufferPool> buffers) {
  std::vector<VolumeResult<ReadChunk>> reads;
  reads.reserve(run.size());
  const ReadOptions whole{buffers, true, {}};
  for (std::size_t at = 0; at < run.size() && (reads.empty() || reads.back());) {
    const RunMember& member = run[at];
    if (!member.source->has_local_form()) {
      reads.push_back(co_await member.source->read_into(Slice{0, member.size}, whole));
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < run.size() && run[end].source->has_local_form()) ++end;
    // The members are moved into the job, which then owns their sources. The moved-from entries
    // are not looked at again, because `at` jumps to `end` below.
    auto done = co_await in_local_read_job(
        [local = std::vector<RunMember>(std::make_move_iterator(run.begin() + static_cast<std::ptrdiff_t>(at)),
                                        std::make_move_iterator(run.begin() + static_cast<std::ptrdiff_t>(end))),
         whole]() -> VolumeResult<std::vector<VolumeResult<ReadChunk>>> {
          std::vector<VolumeResult<ReadChunk>> out;
          out.reserve(local.size());
          for (const RunMember& m : local) {
            out.push_back(m.source->read_here(Slice{0, m.size}, whole));
            // The error is stored before the break, so the outer loop finds it at the back of
            // `reads` and stops too.
            if (!out.back()) break;
          }
          return out;
        });
    // Here the job itself failed and none of its reads came back; a single error stands for the
    // whole group and ends the loop.
    if (!done) {
      reads.push_back(std::unexpected(std::move(done.error())));
    } else {
      std::ranges::move(*done, std::back_inserter(reads));
    }
    at = end;
  }
  co_return reads;
}

VolumeResult<std::optional<FileMetadata>> read_through(const UploadContent& content, Slice slice,
                                                       std::span<std::uint8_t> block,
                                                       const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (content.is_local()) {
    // An empty slice has no bytes to pass on, so `use` is not called and the metadata is fetched
    // by itself.
    if (slice.len == 0) return local_fs::file_metadata(content.local());
    return local_fs::read_range_through(content.local(), slice.offset, slice.len, block, use);
  }
  // Bytes in memory go to `use` in a single call without passing through `block`. The caller must
  // keep the slice inside the buffer, as subspan does not check it.
  if (content.is_inline()) {
    use(std::span<const std::uint8_t>(*content.inline_data())
            .subspan(static_cast<std::size_t>(slice.offset), static_cast<std::size_t>(slice.len)));
  }
  return std::nullopt;
}

// Metadata set on the file wins over that of the local file; inline and remote contents without it
// have none.
std::optional<FileMetadata> effective_metadata(const UploadFile& file) {
  if (file.metadata) return file.metadata;
  return local_file_metadata(file.content);
}

}  // namespace zorbe::volume
