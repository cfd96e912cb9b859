// The content router: how an upload turns files into stored objects.
//
// Chunk route (one large file at a time):
//   plan_file cuts the file into chunk windows (see slice.h) and keeps at
//   most F windows under way; upload_window reads its chunks (at most c at
//   once), hashes and names each one, and stores them with one
//   ContentSink::put_objects call. Window results are taken strictly in
//   file order and fed into one incremental whole-file hash, so every byte
//   is read once and the plan is the same whatever order reads finish in.
//
// Pack route (the small files of a batch):
//   plan_pack_many reads whole members (at most `slots` reads outstanding,
//   taken in batch order), packs them next-fit into data packs under the
//   limit, and keeps at most `slots` pack uploads in flight. Results come
//   grouped by pack, packs in the order their uploads finished.
//
// Design note: who drives what. Every read and every upload is started as
// its own coroutine on the calling operation's strand, so each makes
// progress on its own; the planner only waits for completions. A read that
// holds the only signed-URL permit therefore finishes (and gives the permit
// back) while the planner waits on a full upload set, and an upload queued
// behind it then gets the permit: nothing started is ever left waiting for
// the planner. On the first failure the planner cancels whatever is still
// running, waits for it to end (so nothing outlives the call) and returns
// that failure. Cancelling the calling operation does the same.
//
// Every read goes through ByteSource::read_into. Large chunks and members
// are hashed on the runtime's blocking pool as soon as they are read, so
// that the hashes of a window or of several members run in parallel while
// the whole-file hash advances in order on the calling operation; a local
// file is read and hashed in one blocking job. A file's chunks are read
// into buffers reused from window to window, at most one blocking job per
// core at a time, taken in the order the reads started.
//
// The sink and the sources must outlive the call.

#ifndef ZORBE_VOLUME_ROUTER_H_
#define ZORBE_VOLUME_ROUTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/volume/content.h"
#include "zorbe/volume/data_pack.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/slice.h"
#include "zorbe/volume/transfer_config.h"
#include "zorbe/volume/upload.h"

namespace zorbe::volume {

// ---- chunk route -----------------------------------------------------------

struct PlanSettings {
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  std::uint64_t chunks_per_file = 1;
};

struct UploadedWindow {
  std::vector<PlannedChunk> chunks;
  std::vector<UploadedRef> refs;
  std::vector<SharedBytes> data;
};

struct FilePlan {
  std::vector<UploadedRef> refs;
  PlannedContent content;
};

// Reads the window's chunks through `source` (hashed, with the buffers and
// the limit on blocking jobs of `reads`), names them and stores them with
// one put_objects call.
asio::awaitable<VolumeResult<UploadedWindow>> upload_window(std::vector<Slice> slices, ContentSink& sink,
                                                            const ByteSource& source,
                                                            std::uint64_t reads_at_once, ReadOptions reads = {});

asio::awaitable<VolumeResult<FilePlan>> plan_file(const ByteSource& source, std::uint64_t size,
                                                  PlanSettings settings, ContentSink& sink);

// One chunk-route file: its metadata, plan_file over its content with the
// batch configuration (whose chunk_concurrency is the file's share), and the
// UploadedFile the commit needs. Writes "upload file start/complete" debug
// records.
asio::awaitable<VolumeResult<UploadedFile>> upload_one_file(const UploadFile& file, std::uint64_t size,
                                                            const UploadConfig& config, ContentSink& sink);

// ---- pack route ------------------------------------------------------------

struct PackSettings {
  std::uint64_t limit = 4 * 1024 * 1024;  // already clamped to 1..=kMaxObjectBytes
  std::uint64_t slots = 4;                // at least 1
};

// limit = max_pack_bytes clamped to 1..=kMaxObjectBytes, slots =
// max(file_concurrency, 1).
PackSettings pack_settings(const UploadConfig& config);

struct PackMemberSource {
  std::string path;
  std::shared_ptr<const ByteSource> source;
  std::uint64_t size = 0;  // read whole, in one piece
};

struct PackMember {
  std::string path;
  Hash32 hash{};
  std::uint64_t size = 0;
};

struct PackPlan {
  std::vector<std::pair<std::string, PlannedContent>> results;
  std::vector<UploadedRef> refs;
};

asio::awaitable<VolumeResult<PackPlan>> upload_pack(ContentSink& sink, SealedDataPack pack,
                                                    std::vector<PackMember> members);

asio::awaitable<VolumeResult<PackPlan>> plan_pack_many(ContentSink& sink, std::vector<PackMemberSource> members,
                                                       PackSettings settings);

// The pack route of one batch: every file with the size recorded for it.
// One UploadedFile per file, in the order of the planner's results.
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> pack_and_upload(
    std::vector<std::pair<UploadFile, std::uint64_t>> files, ContentSink& sink, const UploadConfig& config);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_ROUTER_H_
