// The content router: how an upload turns files into stored objects. The
// chunk route is here, the pack route in pack_route.h.
//
// Chunk route (one large file at a time):
//   plan_file cuts the file into chunk windows (see slice.h) and keeps at
//   most F windows under way; upload_window reads its chunks (at most c at
//   once), hashes and names each one, and stores them with one
//   ContentSink::put_objects call. Window results are taken strictly in
//   file order into the whole-file hash, so every byte is read once and the
//   plan is the same whatever order reads finish in.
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
// Every read goes through ByteSource::read_into, or its local form for
// the small local members of the pack route. Large chunks and members
// are hashed on the runtime's blocking pool as soon as they are read, so
// that the hashes of a window or of several members run in parallel; a
// local file is read and hashed in one blocking job. When the chunk length
// is a whole number of BLAKE3 chunks (1 KiB; the default 4 MiB is), each
// chunk read also hashes the chunk as its part of the file's hash tree
// (tree_hash.h), and the whole-file hash is joined from those parts in file
// order, a few compressions per chunk: no byte is hashed in sequence. Other
// chunk lengths feed the bytes into the whole-file hash in order, large
// windows on the blocking pool. A file's chunks are read into buffers
// reused from window to window, at most one blocking job per core at a
// time, taken in the order the reads started. At most a window and a
// quarter of buffers are held at once; a buffer goes back as soon as
// nothing holds it (with a part of the hash tree, once its chunk's upload
// is done), and a window's reads that find none free wait for an earlier
// window's uploads to give one back.
//
// The sink and the sources must outlive the call.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_CHUNK_ROUTE_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_CHUNK_ROUTE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "content/types.h"
#include "zorbe/volume/error.h"
#include "content/slice.h"
#include "content/tree_hash.h"
#include "zorbe/volume/transfer_config.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

struct PlanSettings {
  std::uint64_t chunk_size = 4 * 1024 * 1024;
  std::uint64_t chunks_per_file = 1;
};

struct UploadedWindow {
  std::vector<PlannedChunk> chunks;
  std::vector<UploadedRef> refs;
  // The chunks' bytes, kept for the whole-file hash when it is fed in
  // order; empty with a part of the hash tree.
  std::vector<SharedBytes> data;
  // The window's part of the file's hash tree, when the reads were asked
  // for theirs.
  std::optional<TreeHasher> tree;
};

struct FilePlan {
  std::vector<UploadedRef> refs;
  PlannedContent content;
};

// Reads the window's chunks through `source` (hashed, with the buffers and
// the limit on blocking jobs of `reads`, and with their parts of the file's
// hash tree when `reads` ask for them), names them and stores them with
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

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_CHUNK_ROUTE_H_
