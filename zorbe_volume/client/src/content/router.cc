/*
 * Uploads a file's content as separately stored chunks while computing the hash of the whole.
 * upload_one_file calls plan_file, which numbers the windows of chunks and runs up to two at a
 * time through upload_window; that reads and hashes the chunks, hands them to the sink and returns
 * their bytes. The windows then feed those bytes to one shared BLAKE3 state in file order, with
 * hash_turn and the turn_passed timer as the gate. Failures travel back as VolumeResult values,
 * cancellation as an exception.
 */
#include "zorbe/volume/router.h"

#include <blake3.h>

#include <algorithm>
#include <format>
#include <memory>
#include <mutex>
#include <numeric>

#include <asio/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/log.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/stream.h"
#include "zorbe/platform/sync.h"
#include "../native/local_files.h"
#include "buffer_pool.h"
#include "zorbe/volume/client.h"
#include "zorbe/volume/concurrency.h"

namespace zorbe::volume {
namespace {

// Below this a chunk is hashed where it was read: handing it to another
// thread would cost more than the hash.
constexpr std::uint64_t kPoolHashMinBytes = 1024 * 1024;

struct ReadChunk {
  SharedBytes data;
  Hash32 hash;
};

// A local chunk read and hashed in one blocking job, into a pooled buffer;
// the same bytes and errors as UploadContent::read_chunk of the file.
asio::awaitable<VolumeResult<ReadChunk>> read_local_chunk(std::string path, Slice slice,
                                                          std::shared_ptr<TransferBufferPool> pool,
                                                          const platform::Semaphore& cores) {
  // Taken in the order the reads were started, so an earlier window's chunks
  // are read and hashed first and its uploads begin while a later window is
  // still reading, rather than every chunk of both finishing together.
  auto core = co_await cores.acquire();
  if (!core) co_return std::unexpected(VolumeClientError::transport(std::format("chunk read limiter: {}", core.error().to_string())));
  struct Done {
    VolumeResult<void> read;
    platform::Bytes bytes;
    Hash32 hash{};
  };
  // The path and the buffer are moved into the job, so it holds no reference to this coroutine's
  // frame. The buffer is taken once the core is acquired, so reads still queued for a core hold
  // none.
  auto done = co_await platform::spawn_blocking([path = std::move(path), slice, buffer = pool->take()]() mutable {
    Done out{native::read_range_into(path, slice.offset, slice.len, buffer), {}, {}};
    if (out.read) out.hash = blake3_hash(buffer);
    out.bytes = std::move(buffer);
    return out;
  });
  if (!done) {
    co_return std::unexpected(
        VolumeClientError::transport(std::format("local file read task failed: {}", done.error().to_string())));
  }
  if (!done->read) co_return std::unexpected(std::move(done->read.error()));
  co_return ReadChunk{pool->share(std::move(done->bytes)), done->hash};
}

// Hashes on the blocking pool from 1 MiB up and in place below that. The job captures its own
// reference to the bytes, and if it fails the hash is computed here instead, so the caller gets a
// hash either way.
asio::awaitable<Hash32> hash_chunk(const SharedBytes& data) {
  if (data->size() >= kPoolHashMinBytes) {
    auto hashed = co_await platform::spawn_blocking([data] { return blake3_hash(*data); });
    if (hashed) co_return *hashed;
  }
  co_return blake3_hash(*data);
}

}  // namespace

// State shared by the windows of one file; plan_file owns it and outlasts them. buffers stays null
// for content that is not local, which makes upload_window read through the source. cores admits
// at least two jobs, even on a single core.
struct FileWindows {
  std::shared_ptr<TransferBufferPool> buffers;  // local files only
  // Reads and hashes of local chunks running at once: one per core.
  platform::Semaphore cores{std::max<std::size_t>(platform::available_parallelism(), 2)};
};

// Reads, hashes and stores one window. Index i means the same chunk in slices, chunks, objects,
// refs and the sink's answer, so none of them may be reordered or filtered.
asio::awaitable<VolumeResult<UploadedWindow>> upload_window(std::vector<Slice> slices, ContentSink& sink,
                                                            const ByteSource& source,
                                                            std::uint64_t reads_at_once,
                                                            FileWindows* shared) {
  const auto* upload = dynamic_cast<const UploadSource*>(&source);
  const std::string* local_path =
      shared != nullptr && shared->buffers != nullptr && upload != nullptr && upload->content().is_local()
          ? &upload->content().local().path
          : nullptr;
  auto read = [&source, local_path, shared](Slice slice) -> asio::awaitable<VolumeResult<ReadChunk>> {
    if (local_path != nullptr) co_return co_await read_local_chunk(*local_path, slice, shared->buffers, shared->cores);
    auto data = co_await source.read_chunk(slice);
    if (!data) co_return std::unexpected(std::move(data.error()));
    Hash32 hash = co_await hash_chunk(*data);
    co_return ReadChunk{std::move(*data), hash};
  };
  auto chunks = co_await parallel_for(slices, std::max<std::uint64_t>(reads_at_once, 1), read);
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));

  UploadedWindow window;
  std::vector<PlannedObject> objects;
  objects.reserve(slices.size());
  window.data.reserve(slices.size());
  for (ReadChunk& chunk : *chunks) {
    std::string hash = hash_hex(chunk.hash);
    std::string key = content_object_key(hash);
    // The object and window.data share the same bytes: the sink stores them while the caller keeps
    // them for the whole-file hash.
    objects.push_back(PlannedObject{std::move(key), std::move(hash), chunk.data, false});
    window.data.push_back(std::move(chunk.data));
  }
  // Copied from objects before they are moved into the sink, after which their keys and hashes can
  // no longer be read.
  std::vector<UploadedRef> refs;
  refs.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    refs.push_back(UploadedRef{objects[i].key, objects[i].hash, slices[i].len, false});
  }
  auto landed = co_await sink.put_objects(std::move(objects));
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  // The loop below indexes landed by chunk number, so a shorter answer would be read past its end.
  if (landed->size() != refs.size()) {
    co_return std::unexpected(VolumeClientError::transport(
        std::format("content sink answered {} objects for {} chunks", landed->size(), refs.size())));
  }
  window.chunks.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    window.chunks.push_back(PlannedChunk{(*landed)[i].object_key, refs[i].hash, slices[i].offset, slices[i].len});
  }
  window.refs = std::move(refs);
  co_return window;
}

// Windows may finish storing out of order, yet the plan and the whole-file hash come out in file
// order. settings.chunks_per_file sets both the window length and the number of windows in flight:
// 5 gives 2 chunks per window and 2 windows, so at most 4 chunks are under way.
asio::awaitable<VolumeResult<FilePlan>> plan_file(const ByteSource& source, std::uint64_t size,
                                                  PlanSettings settings, ContentSink& sink) {
  if (size == 0) co_return FilePlan{{}, PlannedEmpty{}};
  const std::uint64_t c = settings.chunks_per_file;
  const std::uint64_t chunk_len = chunk_length(settings.chunk_size);
  const std::uint64_t per_window = window_length(c);
  const std::uint64_t reads = std::max<std::uint64_t>(c, 1);
  // Windows are numbered rather than listed: a file's slices are made one
  // window at a time, so a huge declared size costs nothing up front.
  const std::uint64_t chunk_count = size / chunk_len + (size % chunk_len != 0 ? 1 : 0);
  // Divides first and adds one for a remainder, so a size near the 64-bit limit cannot overflow.
  // Size 10, chunk_len 4 and per_window 2 give 3 chunks and 2 windows.
  const std::uint64_t window_count = chunk_count / per_window + (chunk_count % per_window != 0 ? 1 : 0);

  std::optional<VolumeClientError> failure;
  PlannedChunked planned;
  std::vector<UploadedRef> refs;
  // The whole-file hash takes the windows strictly in file order: a window
  // that is stored waits for its turn, feeds its bytes (large windows on the
  // blocking pool, so the operation's strand stays free for the other
  // window's reads and uploads) and passes the turn on. Shared with the
  // blocking job, which may outlive a cancelled call.
  auto hasher = std::make_shared<blake3_hasher>();
  blake3_hasher_init(hasher.get());
  std::uint64_t hash_turn = 0;
  // Serves as a condition variable: it is set never to expire, and cancel() wakes the window
  // waiting on it.
  asio::steady_timer turn_passed(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  FileWindows shared;
  if (const auto* upload = dynamic_cast<const UploadSource*>(&source); upload != nullptr && upload->content().is_local()) {
    shared.buffers = std::make_shared<TransferBufferPool>(static_cast<std::size_t>(windows_in_flight(c) * per_window));
  }
  try {
    std::vector<std::uint64_t> windows(static_cast<std::size_t>(window_count));
    std::iota(windows.begin(), windows.end(), std::uint64_t{0});
    auto run_window = [&](std::uint64_t index) -> asio::awaitable<VolumeResult<UploadedWindow>> {
      std::vector<Slice> slices;
      const std::uint64_t first = index * per_window;
      const std::uint64_t last = std::min(chunk_count, first + per_window);
      slices.reserve(static_cast<std::size_t>(last - first));
      for (std::uint64_t k = first; k < last; ++k) {
        const std::uint64_t offset = k * chunk_len;
        // In the example above, window 1 holds just chunk 2, at offset 8 with min(4, 10 - 8) = 2
        // bytes.
        slices.push_back(Slice{offset, std::min(chunk_len, size - offset)});
      }
      auto window = co_await upload_window(std::move(slices), sink, source, reads, &shared);
      // Returns without passing the turn, so no later window can feed its bytes past the gap.
      if (!window) co_return window;
      while (hash_turn != index) {
        // A passed turn and a real cancellation both end this wait with operation_aborted.
        // as_tuple keeps that from being thrown, and the cancellation state then tells the two
        // apart.
        co_await turn_passed.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          throw std::system_error(asio::error::operation_aborted, "window cancelled");
        }
      }
      std::vector<SharedBytes> data = std::move(window->data);
      window->data.clear();
      std::uint64_t bytes = 0;
      for (const SharedBytes& d : data) bytes += d->size();
      auto feed = [hasher, data = std::move(data)] {
        for (const SharedBytes& d : data) blake3_hasher_update(hasher.get(), d->data(), d->size());
        return true;
      };
      if (bytes >= kPoolHashMinBytes) {
        auto fed = co_await platform::spawn_blocking(std::move(feed));
        if (!fed) {
          co_return std::unexpected(
              VolumeClientError::transport(std::format("whole-file hash task failed: {}", fed.error().to_string())));
        }
      } else {
        feed();
      }
      // The turn moves before the wake, since the woken window tests hash_turn again, and after
      // the feed has finished, since two windows must not update the hasher at once.
      ++hash_turn;
      turn_passed.cancel();
      co_return window;
    };
    // Results are appended as they are delivered, so chunks and refs are in file order only
    // because delivery follows window order. Returning false stops at the first failure.
    co_await platform::for_each_ordered(std::move(windows), static_cast<std::size_t>(windows_in_flight(c)),
                                        run_window, [&](VolumeResult<UploadedWindow>&& window) {
                                          if (!window) {
                                            failure.emplace(std::move(window.error()));
                                            return false;
                                          }
                                          std::ranges::move(window->chunks, std::back_inserter(planned.chunks));
                                          std::ranges::move(window->refs, std::back_inserter(refs));
                                          return true;
                                        });
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    failure.emplace(error_from_exception(std::current_exception()));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  Hash32 whole;
  blake3_hasher_finalize(hasher.get(), whole.data(), whole.size());
  planned.hash = hash_hex(whole);
  planned.size = size;
  co_return FilePlan{std::move(refs), std::move(planned)};
}

// file, config and sink are held by reference across suspensions, so the caller must keep them
// alive until the upload ends. size is used as given and decides how the content is cut.
asio::awaitable<VolumeResult<UploadedFile>> upload_one_file(const UploadFile& file, std::uint64_t size,
                                                            const UploadConfig& config, ContentSink& sink) {
  const std::string path = file.path;
  std::optional<FileMetadata> metadata = effective_metadata(file);
  const UploadSource source(file.content);
  const std::uint64_t started = unix_now().as_millis();
  platform::log::debug(kLogTarget, "upload file start path={} size={}", path, size);
  auto plan = co_await plan_file(source, size, PlanSettings{config.chunk_size, config.chunk_concurrency}, sink);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const std::uint64_t now = unix_now().as_millis();
  // The wall clock can be set back during an upload; the elapsed time is then logged as 0.
  platform::log::debug(kLogTarget, "upload file complete path={} size={} elapsed_ms={}", path, size,
                       now > started ? now - started : 0);
  UploadedFile out;
  out.metadata = std::move(metadata);
  out.path = path;
  out.refs.reserve(plan->refs.size());
  for (const UploadedRef& ref : plan->refs) out.refs.push_back(uploaded_ref_to_pb(ref));
  out.content = planned_content_to_pb(plan->content);
  co_return out;
}

}  // namespace zorbe::volume
