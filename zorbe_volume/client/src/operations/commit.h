// The pieces of a commit: identities, object references, path deltas, the
// CommitVersion call and its retry rule. VolumeClient's commit operations
// (client.h) put them together.
//
// Thread safety: pure functions; commit_version as VolumeClient.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_COMMIT_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_COMMIT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "content/types.h"
#include "transport/errors.h"
#include "zorbe/volume/client.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

inline constexpr std::size_t kUploadedIntentThreshold = 10000;
inline constexpr std::uint64_t kChangeListUploadAttempts = 3;

// The hyphenated lower-case text of a new time-ordered (version 7) UUID.
std::string new_commit_id();

// The references of all files, sorted by object key, first occurrence of
// each key kept.
std::vector<v2::UploadedObjectReference> dedupe_object_refs(const std::vector<UploadedFile>& files);

// The retry rule of commit_path_deltas after attempt `attempt` (1-based)
// of at most `max_attempts`: RebaseRequired resends at once until the last
// attempt, then fails kRpc aborted; Committed and errors of the call are
// done; no status fails kTransport and any other result kRpc
// failed_precondition "commit failed: {result name}".
VolumeRetryDecision commit_retry_decision(std::uint64_t attempt, std::uint64_t max_attempts,
                                          const VolumeResult<std::optional<v2::CommitStatus>>& answer);

// One CommitVersion call; the answer's status, which may be absent. A
// stale cached volume id evicts and fails. `intent` must outlive the call.
asio::awaitable<VolumeResult<std::optional<v2::CommitStatus>>> commit_version(const VolumeClient& client,
                                                                              const v2::CommitIntent& intent);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_COMMIT_H_
