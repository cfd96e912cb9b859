// The pack route: how an upload stores the small files of a batch in data
// packs (see data_pack.h).
//
// Pack route (the small files of a batch):
//   plan_pack_many reads whole members (at most `slots` reads outstanding,
//   taken in batch order), packs them next-fit into data packs under the
//   limit, and keeps at most `slots` pack uploads in flight. Results come
//   grouped by pack, packs in the order their uploads finished.
//
// The design note of chunk_route.h (who drives what, first failure,
// cancellation) holds for this route as well. The sink and the sources must
// outlive the call.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_PACK_ROUTE_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_PACK_ROUTE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "content/types.h"
#include "zorbe/platform/buffer_pool.h"
#include "content/data_pack.h"
#include "zorbe/volume/error.h"
#include "content/slice.h"
#include "zorbe/volume/transfer_config.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

struct PackSettings {
  std::uint64_t limit = 4 * 1024 * 1024;  // already clamped to 1..=kMaxObjectBytes
  std::uint64_t slots = 4;                // at least 1
};

// limit = max_pack_bytes clamped to 1..=kMaxObjectBytes, slots =
// max(file_concurrency, 1).
PackSettings pack_settings(const UploadConfig& config);

// Where the route's large buffers come from and go back to: member reads,
// and pack bodies and sealed packs. One set serves every batch of an
// upload, so that later batches fill the memory the first one mapped
// instead of faulting in their own; each pool is bounded by what one run
// holds at once (a member per read slot; a sealed pack per upload slot and
// one being sealed, and as many bodies).
struct PackBuffers {
  static PackBuffers for_settings(PackSettings settings);

  std::shared_ptr<platform::BufferPool> members;
  std::shared_ptr<platform::BufferPool> packs;
};

// Members whose source has a local form (a local file's) are read in
// runs: consecutive members read and hashed one after another by one
// blocking job (read_run), so that small files cost one hand-over to the
// blocking pool and one back per run rather than per member. A run starts
// once half the read slots are free (or the planner waits for its first
// member), so that runs stay longer than one member while two of them
// overlap.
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

// Without `buffers` (or with either pool missing) the run makes its own.
asio::awaitable<VolumeResult<PackPlan>> plan_pack_many(ContentSink& sink, std::vector<PackMemberSource> members,
                                                       PackSettings settings, PackBuffers buffers = {});

// The pack route of one batch: every file with the size recorded for it.
// One UploadedFile per file, in the order of the planner's results.
// `buffers` as for plan_pack_many.
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> pack_and_upload(
    std::vector<std::pair<UploadFile, std::uint64_t>> files, ContentSink& sink, const UploadConfig& config,
    PackBuffers buffers = {});

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_PACK_ROUTE_H_
