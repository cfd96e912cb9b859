// Uploads, commits and prepared files on top of VolumeClient.
//
// An upload resolves the volume reference once, then runs its files through
// batches of max(batch_size, 1):
//
//   partition     pack route: non-empty files an empty data pack could take
//                 under max_pack_bytes; chunk route: everything else
//   chunk route   upload_one_file per file, large_file_concurrency at once,
//                 each with chunks_per_file of the chunk budget
//   pack route    pack_and_upload of all pack-route files of the batch
//
// Both routes of a batch run at the same time, each item as its own
// coroutine, so a route waiting on a signed-URL permit never starves the
// other one holding it. Objects go through SignedUrlSink: one
// RequestUploadURLs per put_objects call, then parallel PUTs of what the
// store does not hold yet, under the operation's shared Throttle.
//
// Only after every batch succeeded does upload_files commit, once, through
// commit_path_deltas: fewer than kUploadedIntentThreshold path changes go
// inline in the intent, more are stored first as one change-list object.
// The commit is resent at once while the service answers RebaseRequired, at
// most max(max_commit_retries, 1) times. A failure anywhere before the
// commit leaves stored objects in the store and commits nothing.
//
// resolve_prepared_files polls GetCommitStatus for the prepared commit id
// until it lands: it creates the volume when needed, stages the files once,
// builds the intent once and resends it on RebaseRequired or after a pending
// commit stayed pending for pending_replay_ms. Delivery failures and
// `unavailable` / `deadline_exceeded` answers are retried until the
// deadline; a local file that can no longer be read is final.
//
// Thread safety: the sink is read-only and shared by the concurrent
// put_objects calls of one operation.

#ifndef ZORBE_VOLUME_UPLOADS_H_
#define ZORBE_VOLUME_UPLOADS_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/volume/client.h"
#include "zorbe/volume/content.h"
#include "zorbe/volume/upload.h"

namespace zorbe::volume {

inline constexpr std::size_t kUploadedIntentThreshold = 10000;
inline constexpr std::uint64_t kChangeListUploadAttempts = 3;

// The hyphenated lower-case text of a new time-ordered (version 7) UUID.
std::string new_commit_id();

// The references of all files, sorted by object key, first occurrence of
// each key kept.
std::vector<v2::UploadedObjectReference> dedupe_object_refs(const std::vector<UploadedFile>& files);

// {key, hash, data length, pack or content}.
v2::UploadedObjectReference planned_object_ref(const PlannedObject& object);

// The retry rule of commit_path_deltas after attempt `attempt` (1-based)
// of at most `max_attempts`: RebaseRequired resends at once until the last
// attempt, then fails kRpc aborted; Committed and errors of the call are
// done; no status fails kTransport and any other result kRpc
// failed_precondition "commit failed: {result name}".
VolumeRetryDecision commit_retry_decision(std::uint64_t attempt, std::uint64_t max_attempts,
                                          const VolumeResult<std::optional<v2::CommitStatus>>& answer);

// The delta that upserts `file` as a regular file.
v2::PathFileDelta path_file_delta(const UploadedFile& file);

// One removal per (path, recursive) pair, in order.
std::vector<v2::PathRemoveDelta> path_remove_deltas(std::vector<std::pair<std::string, bool>> paths);

// Per-batch concurrency split.
struct BatchSplit {
  std::uint64_t large_files = 0;
  std::uint64_t large_file_concurrency = 1;
  std::uint64_t chunks_per_file = 1;
  std::uint64_t chunk_budget = 1;
};
BatchSplit batch_split(std::uint64_t large_files, const UploadConfig& config);

// File indices of a batch by route, each in batch order.
struct Routes {
  std::vector<std::size_t> chunk;
  std::vector<std::size_t> pack;
};
Routes partition(const std::vector<std::uint64_t>& sizes, std::uint64_t max_pack_bytes);

// kRpc invalid_argument when chunk_size or max_pack_bytes exceeds
// kMaxObjectBytes (chunk_size reported first).
VolumeResult<void> check_object_limits(const UploadConfig& config);

// How a step of resolve_prepared_files fell short of a version: poll
// again, an error (retried while it is a delivery failure, `unavailable`
// or `deadline_exceeded`), or an error that ends the resolution whatever
// its kind.
struct ResolveAgain {
  friend bool operator==(ResolveAgain, ResolveAgain) = default;
};
struct ResolveFinal {
  VolumeClientError error;
  friend bool operator==(const ResolveFinal&, const ResolveFinal&) = default;
};
using ResolveSetback = std::variant<ResolveAgain, VolumeClientError, ResolveFinal>;
using ResolveStep = std::expected<v2::VersionInfo, ResolveSetback>;

// The polling rule of resolve_prepared_files after a step that ended at
// `now`: a version is done, a final error too, any other error that is not
// retried fails as final; otherwise the next step follows after
// min(deadline - now, max(poll_interval, 1 ms)), or at once past the
// deadline (where it times out). Times are unix_now() values.
platform::RetryDecision<ResolveSetback> resolve_retry_decision(const ResolveStep& step, Duration now,
                                                               Duration deadline, Duration poll_interval);

class SignedUrlSink final : public ContentSink {
 public:
  SignedUrlSink(const VolumeClient& client, v2::VolumeRef volume, std::shared_ptr<Throttle> throttle,
                UploadConfig config)
      : client_(client), volume_(std::move(volume)), throttle_(std::move(throttle)), config_(config) {}

  asio::awaitable<VolumeResult<std::vector<LandedObject>>> put_objects(
      std::vector<PlannedObject> objects) override;

 private:
  asio::awaitable<VolumeResult<LandedObject>> put_one(PlannedObject object, v2::UploadUrlItem item) const;

  const VolumeClient& client_;
  v2::VolumeRef volume_;
  std::shared_ptr<Throttle> throttle_;
  UploadConfig config_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_UPLOADS_H_
