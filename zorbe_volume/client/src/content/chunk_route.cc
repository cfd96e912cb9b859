#include "content/chunk_route.h"

#include <blake3.h>

#include <algorithm>
#include <format>
#include <memory>
#include <numeric>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/log.h"
#include "zorbe/platform/parallelism.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "content/upload_content.h"
#include "tuning.h"
#include "transport/log_target.h"
#include "transport/parallel_for.h"
#include "zorbe/platform/wall_clock.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {

asio::awaitable<VolumeResult<UploadedWindow>> upload_window(std::vector<Slice> slices, ContentSink& sink,
                                                            const ByteSource& source,
                                                            std::uint64_t reads_at_once, ReadOptions reads) {
  reads.hash = true;
  auto read = [&source, &reads](Slice slice) { return source.read_into(slice, reads); };
  ZORBE_CO_TRY(chunks, co_await parallel_for(slices, std::max<std::uint64_t>(reads_at_once, 1), read));

  UploadedWindow window;
  if (reads.tree) {
    // A source that did not hash its part of the tree is hashed here.
    window.tree.emplace(slices.front().offset);
    for (std::size_t i = 0; i < slices.size(); ++i) {
      ReadChunk& chunk = (*chunks)[i];
      if (!chunk.tree) chunk.tree.emplace(slices[i].offset).update(*chunk.data);
      window.tree->append(*chunk.tree);
    }
  }
  std::vector<PlannedObject> objects;
  objects.reserve(slices.size());
  for (ReadChunk& chunk : *chunks) {
    std::string hash = hash_hex(chunk.hash);
    std::string key = content_object_key(hash);
    // With the window's part of the hash tree, nothing here needs the bytes
    // again: each chunk's buffer goes back as soon as its own upload is done.
    if (!window.tree) window.data.push_back(chunk.data);
    objects.push_back(PlannedObject{std::move(key), std::move(hash), std::move(chunk.data), false});
  }
  std::vector<UploadedRef> refs;
  refs.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    refs.push_back(UploadedRef{objects[i].key, objects[i].hash, slices[i].len, false});
  }
  auto landed = co_await sink.put_objects(std::move(objects));
  // Stored or not, the window is done with its buffers: their slots serve
  // the next window's reads, whoever still holds the bytes.
  for (ReadChunk& chunk : *chunks) {
    if (chunk.slot) chunk.slot->release();
  }
  if (!landed) co_return std::unexpected(std::move(landed.error()));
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

asio::awaitable<VolumeResult<FilePlan>> plan_file(const ByteSource& source, std::uint64_t size,
                                                  PlanSettings settings, ContentSink& sink) {
  if (size == 0) co_return FilePlan{{}, PlannedEmpty{}};
  const std::uint64_t c = settings.chunks_per_file;
  const std::uint64_t chunk_len = chunk_length(settings.chunk_size);
  const std::uint64_t per_window = window_length(c);
  const std::uint64_t in_flight = windows_in_flight(c);
  const std::uint64_t reads_at_once = std::max<std::uint64_t>(c, 1);

  // The chunk buffers go back to the file's pool as soon as nothing holds
  // them (see upload_window), and serve the later reads. At most a window
  // and a quarter of them are held at once (never more than the windows in
  // flight hold): the next window reads into the quarter while the earlier
  // window's uploads are under way, and then into the buffers those uploads
  // give back, so that a file of any length fills little more than one
  // window of memory. Fresh memory costs a page fault per page on its first
  // touch, which on some virtual machines made a read into a fresh buffer
  // tens of times slower than into a reused one, and slowed the uploads
  // running beside it. A window's slots come back when its put_objects
  // answers at the latest, so no window waits for a later one.
  //
  // Reads and hashes on the blocking pool run at most one per core, taken
  // in the order the reads started, so that an earlier window's chunks are
  // done first and its uploads begin while a later window still reads,
  // rather than every chunk of both finishing together.
  const std::uint64_t buffers =
      std::min(in_flight * per_window, per_window + std::max<std::uint64_t>(per_window / 4, 1));
  ReadOptions reads{std::make_shared<platform::BufferPool>(platform::BufferPool::room_for(buffers, chunk_len)), true,
                    platform::Semaphore(std::max<std::size_t>(platform::available_parallelism(), 2)),
                    chunk_len % kTreeChunkLen == 0, platform::Semaphore(static_cast<std::size_t>(buffers))};

  // The whole-file hash takes the windows strictly in file order: a window
  // that is stored waits for its turn, adds its part of the hash tree, or
  // else feeds its bytes (large windows on the blocking pool, so the
  // operation's strand stays free for the other window's reads and
  // uploads), and passes the turn on. Shared with the blocking job.
  TreeHasher tree;
  auto hasher = std::make_shared<blake3_hasher>();
  blake3_hasher_init(hasher.get());
  platform::Sequencer hash_turns;
  auto run_window = [&](std::uint64_t index) -> asio::awaitable<VolumeResult<UploadedWindow>> {
    ZORBE_CO_TRY(window, co_await upload_window(window_slices(size, chunk_len, per_window, index), sink, source,
                                                reads_at_once, reads));
    co_await hash_turns.wait_turn(index);
    std::vector<SharedBytes> data = std::exchange(window->data, {});
    if (window->tree) {
      tree.append(*window->tree);
      window->tree.reset();
      hash_turns.advance();
      co_return window;
    }
    std::uint64_t bytes = 0;
    for (const SharedBytes& d : data) bytes += d->size();
    auto feed = [hasher, data = std::move(data)] {
      for (const SharedBytes& d : data) blake3_hasher_update(hasher.get(), d->data(), d->size());
      return true;
    };
    if (bytes >= kUploadPoolHashMinBytes) {
      auto fed = co_await platform::spawn_blocking(std::move(feed));
      if (!fed) {
        co_return std::unexpected(
            VolumeClientError::transport(std::format("whole-file hash task failed: {}", fed.error().to_string())));
      }
    } else {
      feed();
    }
    hash_turns.advance();
    co_return window;
  };
  std::vector<std::uint64_t> windows(static_cast<std::size_t>(window_count(size, chunk_len, per_window)));
  std::iota(windows.begin(), windows.end(), std::uint64_t{0});
  ZORBE_CO_TRY(stored, co_await parallel_for(std::move(windows), in_flight, run_window));

  PlannedChunked planned;
  std::vector<UploadedRef> refs;
  for (UploadedWindow& window : *stored) {
    std::ranges::move(window.chunks, std::back_inserter(planned.chunks));
    std::ranges::move(window.refs, std::back_inserter(refs));
  }
  Hash32 whole;
  if (reads.tree) {
    whole = tree.finalize();
  } else {
    blake3_hasher_finalize(hasher.get(), whole.data(), whole.size());
  }
  planned.hash = hash_hex(whole);
  planned.size = size;
  co_return FilePlan{std::move(refs), std::move(planned)};
}

asio::awaitable<VolumeResult<UploadedFile>> upload_one_file(const UploadFile& file, std::uint64_t size,
                                                            const UploadConfig& config, ContentSink& sink) {
  const std::string path = file.path;
  std::optional<FileMetadata> metadata = effective_metadata(file);
  const UploadSource source(file.content);
  const platform::Duration started = platform::unix_now();
  platform::log::debug(kLogTarget, "upload file start path={} size={}", path, size);
  ZORBE_CO_TRY(plan, co_await plan_file(source, size, PlanSettings{config.chunk_size, config.chunk_concurrency}, sink));
  platform::log::debug(kLogTarget, "upload file complete path={} size={} elapsed_ms={}", path, size,
                       platform::elapsed_since(started).as_millis());
  UploadedFile out;
  out.metadata = std::move(metadata);
  out.path = path;
  out.refs.reserve(plan->refs.size());
  for (const UploadedRef& ref : plan->refs) out.refs.push_back(uploaded_ref_to_pb(ref));
  out.content = planned_content_to_pb(plan->content);
  co_return out;
}

}  // namespace zorbe::volume
