// Commits of path changes: intents, the change-list object of large commits,
// the rebase loop, and file removal.

#include <uuid/uuid.h>

#include <algorithm>
#include <format>
#include <iterator>

#include "zorbe/platform/log.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/try.h"
#include "zorbe/protos/change_list.h"
#include "zorbe/protos/commit_result.h"
#include "zorbe/volume/client.h"
#include "content/prepare.h"
#include "operations/author.h"
#include "operations/commit.h"
#include "operations/operations.h"
#include "operations/upload_engine.h"
#include "transport/rpc.h"
#include "transport/signed_request.h"

namespace zorbe::volume {
namespace {

// A removal of the whole tree: one recursive remove whose path is only
// slashes (or empty).
bool replaces_whole_tree(const std::vector<v2::PathRemoveDelta>& removes) {
  // Paths "", "/" and "//" qualify, while "/a" does not. A non-recursive removal, or a second
  // removal beside it, also disqualifies the list.
  if (removes.size() != 1 || !removes[0].recursive()) return false;
  return removes[0].path().find_first_not_of('/') == std::string::npos;
}

VolumeClientError inline_content_error(const std::string& path) {
  return VolumeClientError::rpc(StatusCode::kInvalidArgument,
                                std::format("inline content is only valid for symlinks, not regular file {:?}", path));
}

}  // namespace

// Takes the pairs by value so the path strings can be moved; the bool of each pair is the
// recursive flag, and order is kept.
std::vector<v2::PathRemoveDelta> path_remove_deltas(std::vector<std::pair<std::string, bool>> paths) {
  std::vector<v2::PathRemoveDelta> out;
  out.reserve(paths.size());
  for (auto& [path, recursive] : paths) {
    v2::PathRemoveDelta& remove = out.emplace_back();
    remove.set_path(std::move(path));
    remove.set_recursive(recursive);
  }
  return out;
}

// Decides what follows one CommitVersion answer. With max_attempts 3, a rebase answer at attempt 2
// is retried with no delay, and one at attempt 3 fails with kAborted. Each result other than
// committed or rebase required fails at once with kFailedPrecondition, including numbers this
// client does not recognise.
VolumeRetryDecision commit_retry_decision(std::uint64_t attempt, std::uint64_t max_attempts,
                                          const VolumeResult<std::optional<v2::CommitStatus>>& answer) {
  // Done here means stop and keep the answer, so an RPC error reaches the caller unchanged rather
  // than being resent by this loop.
  if (!answer) return VolumeRetryDecision::done();
  if (!*answer) return VolumeRetryDecision::fail(VolumeClientError::transport("CommitVersion returned no status"));
  const int result = static_cast<int>((*answer)->result());
  if (result == v2::COMMIT_RESULT_COMMITTED) return VolumeRetryDecision::done();
  if (result == v2::COMMIT_RESULT_REBASE_REQUIRED) {
    if (attempt < max_attempts) return VolumeRetryDecision::retry_after(Duration::zero());
    return VolumeRetryDecision::fail(VolumeClientError::rpc(
        StatusCode::kAborted, std::format("commit rebased {} times without landing", max_attempts)));
  }
  return VolumeRetryDecision::fail(VolumeClientError::rpc(
      StatusCode::kFailedPrecondition, std::format("commit failed: {}", protos::commit_result_name(result))));
}

// A version 7 UUID starts with a timestamp, so ids sort roughly by creation time. The buffer holds
// 36 characters plus the terminating null, which the returned string leaves out.
std::string new_commit_id() {
  uuid_t id;
  uuid_generate_time_v7(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

namespace {

// Sorted by object key, the first occurrence of each key kept.
std::vector<v2::UploadedObjectReference> sorted_unique(std::vector<v2::UploadedObjectReference> all) {
  // The sort must be stable: std::unique keeps the first element of each run of equal keys, and
  // only a stable sort makes that the first in input order. Input b1, a, b2, where b1 and b2 share
  // a key, ends as a, b1.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.object_key() < b.object_key(); });
  auto last = std::unique(all.begin(), all.end(),
                          [](const auto& a, const auto& b) { return a.object_key() == b.object_key(); });
  all.erase(last, all.end());
  return all;
}

// dedupe_object_refs of `files`, whose references are moved out of them.
std::vector<v2::UploadedObjectReference> take_deduped_refs(std::vector<UploadedFile>& files) {
  std::vector<v2::UploadedObjectReference> all;
  // Only the references are moved out; path, metadata and content stay intact for delta_of, which
  // does not read refs.
  for (UploadedFile& file : files) std::ranges::move(file.refs, std::back_inserter(all));
  return sorted_unique(std::move(all));
}

// The delta that upserts `file` as a regular file; its path, metadata and
// content move into it.
v2::PathFileDelta delta_of(UploadedFile&& file) {
  v2::PathFileDelta delta;
  delta.set_path(std::move(file.path));
  v2::FileNode* node = delta.mutable_node();
  if (file.metadata) *node->mutable_metadata() = std::move(*file.metadata);
  // Selecting the regular node comes before the content check, so a file with no content set still
  // goes out as a regular file with its content field unset.
  v2::RegularFileNode* regular = node->mutable_regular();
  if (file.content.content_case() != v2::ContentRef::CONTENT_NOT_SET) {
    *regular->mutable_content() = std::move(file.content);
  }
  delta.set_mode(1);
  return delta;
}

// build_path_intent over `files`, which move into the intent (a commit's
// upserts: thousands of messages that would otherwise be copied on the
// critical path of an upload).
asio::awaitable<VolumeResult<v2::CommitIntent>> inline_intent(const VolumeClient& client, v2::VolumeRef volume,
                                                              std::vector<UploadedFile> files,
                                                              std::optional<std::string> ref_name,
                                                              std::vector<v2::PathRemoveDelta> removes,
                                                              v2::VolumeKind volume_kind) {
  // Every file is checked before anything is moved or sent, so a rejected call has no effect on
  // the server.
  for (const UploadedFile& file : files) {
    if (file.content.has_inline_()) co_return std::unexpected(inline_content_error(file.path));
  }
  const std::string ref = ref_name.value_or(kDefaultRefName);
  std::string commit_id;
  // When the kind is known and the removal clears the whole tree, the id is derived from the ref
  // and the files instead of newly generated. This has to happen while files is still whole,
  // before the moves below empty it.
  if (volume_kind != v2::VOLUME_KIND_UNSPECIFIED && replaces_whole_tree(removes)) {
    ZORBE_CO_TRY(derived, file_tree_commit_id(ref, files));
    commit_id = std::move(*derived);
  } else {
    commit_id = new_commit_id();
  }
  v2::CommitIntent intent;
  *intent.mutable_volume() = std::move(volume);
  intent.set_commit_id(std::move(commit_id));
  intent.set_ref(ref);
  for (auto& ref_pb : take_deduped_refs(files)) *intent.add_uploaded_object_references() = std::move(ref_pb);
  // May suspend for a network lookup on the first use. Having no author is not an error; the field
  // is simply left unset.
  std::optional<std::string> author = co_await resolve_commit_author(client);
  if (author) intent.set_author(std::move(*author));
  v2::PathDeltaList* deltas = intent.mutable_path_deltas();
  deltas->mutable_upserts()->Reserve(static_cast<int>(files.size()));
  for (UploadedFile& file : files) *deltas->add_upserts() = delta_of(std::move(file));
  for (auto& remove : removes) *deltas->add_removes() = std::move(remove);
  co_return intent;
}

}  // namespace

// Copying counterpart of take_deduped_refs for callers that still need their files afterwards;
// both return the same sorted, duplicate-free list.
std::vector<v2::UploadedObjectReference> dedupe_object_refs(const std::vector<UploadedFile>& files) {
  std::vector<v2::UploadedObjectReference> all;
  for (const UploadedFile& file : files) all.insert(all.end(), file.refs.begin(), file.refs.end());
  return sorted_unique(std::move(all));
}

// Sends the intent once and leaves repeats to the caller. The result has three shapes: an error,
// an empty optional when the response carried no status, or the status itself, which may still
// report a rebase or a failure.
asio::awaitable<VolumeResult<std::optional<v2::CommitStatus>>> commit_version(const VolumeClient& client,
                                                                              const v2::CommitIntent& intent) {
  // The intent is lent to the request for its encoding, not copied: a
  // commit of thousands of files is megabytes of messages.
  VolumeResult<SharedBytes> body;
  {
    v2::CommitVersionRequest request;
    request.unsafe_arena_set_allocated_intent(const_cast<v2::CommitIntent*>(&intent));
    body = encode_request(request);
    // Must run before request goes out of scope, or its destructor would free the caller's intent.
    // For the same reason an encoding error is examined only after this block.
    request.unsafe_arena_release_intent();
  }
  if (!body) co_return std::unexpected(std::move(body.error()));
  ZORBE_CO_TRY(answer, co_await rpc_once_with_volume<v2::CommitVersionResponse>(
      channel_of(client), "CommitVersion", std::move(*body), intent.has_volume() ? &intent.volume() : nullptr));
  if (!answer->has_status()) co_return std::optional<v2::CommitStatus>();
  // The name and id from the answer are recorded whatever the commit result was, so a rebase
  // answer also updates the channel's stored ids.
  if (answer->status().has_volume()) {
    channel_of(client).volume_ids->store(answer->status().volume().name(), answer->status().volume().volume_id());
  }
  co_return std::optional<v2::CommitStatus>(std::move(*answer->mutable_status()));
}

// Copies files because the caller keeps them, whereas commit_path_deltas hands its own vectors
// straight to inline_intent.
asio::awaitable<VolumeResult<v2::CommitIntent>> VolumeClient::build_path_intent(
    v2::VolumeRef volume, const std::vector<UploadedFile>& files, std::optional<std::string> ref_name,
    std::vector<v2::PathRemoveDelta> removes, v2::VolumeKind volume_kind) const {
  co_return co_await inline_intent(*this, std::move(volume), std::vector<UploadedFile>(files), std::move(ref_name),
                                   std::move(removes), volume_kind);
}

// Builds the intent once, then sends it until it lands or the attempts run out. Small changes
// travel inside the intent; large ones are first uploaded as an object that the intent refers to.
// The commit id is fixed before the loop, so each attempt carries the same one.
asio::awaitable<VolumeResult<v2::CommitStatus>> VolumeClient::commit_path_deltas(
    v2::VolumeRef volume, std::vector<UploadedFile> upserts, std::vector<v2::PathRemoveDelta> removes,
    std::optional<std::string> ref_name, std::optional<std::string> commit_id,
    std::uint64_t max_commit_retries) const {
  // Counted now because both vectors are moved from below, while the log line of each attempt
  // still needs the numbers.
  const std::size_t upsert_count = upserts.size();
  const std::size_t remove_count = removes.size();
  // Upserts and removes count together, and reaching the threshold exactly already selects the
  // upload.
  const bool uploaded = upsert_count + remove_count >= kUploadedIntentThreshold;
  const std::string volume_name = volume.name();
  v2::CommitIntent intent;
  // The unspecified kind keeps inline_intent from deriving an id out of the file tree, so it
  // generates a fresh one, which a commit_id from the caller then overwrites.
  if (!uploaded) {
    ZORBE_CO_TRY(built, co_await inline_intent(*this, volume, std::move(upserts), ref_name, std::move(removes),
                                               v2::VOLUME_KIND_UNSPECIFIED));
    intent = std::move(*built);
    if (commit_id) intent.set_commit_id(*commit_id);
  } else {
    const std::string id = commit_id ? *commit_id : new_commit_id();
    // Repeats the check of inline_intent, which this branch bypasses.
    for (const UploadedFile& file : upserts) {
      if (file.content.has_inline_()) co_return std::unexpected(inline_content_error(file.path));
    }
    // Collects the references before delta_of consumes the files. They stay in the intent itself
    // and are not part of the uploaded frames.
    std::vector<v2::UploadedObjectReference> refs = take_deduped_refs(upserts);
    std::vector<v2::PathFileDelta> deltas;
    deltas.reserve(upsert_count);
    for (UploadedFile& file : upserts) deltas.push_back(delta_of(std::move(file)));
    platform::SharedBytes frames = platform::share_bytes(protos::encode_path_intent_frames(std::move(deltas), std::move(removes)));
    // Only a commit_id passed in can be empty, as generated ones have 36 characters. It is refused
    // because the id also serves as the key of the uploaded object.
    if (id.empty()) {
      co_return std::unexpected(
          VolumeClientError::rpc(StatusCode::kInvalidArgument, "uploaded intents require a non-empty commit_id"));
    }
    v2::UploadedObjectReference object;
    object.set_object_key(id);
    // Hash and size are taken from the same encoded bytes that the PUT sends, so the description
    // and the body agree.
    object.set_hash(bytes_hash_hex(*frames));
    object.set_content_size(static_cast<std::int64_t>(frames->size()));
    object.set_kind(v2::OBJECT_KIND_COMMIT_DELTAS);
    ZORBE_CO_TRY(urls, co_await request_upload_urls(*this, volume, {object}));
    if (urls->urls().empty()) {
      co_return std::unexpected(VolumeClientError::transport("RequestUploadURLs returned no items"));
    }
    const v2::UploadUrlItem& item = urls->urls(0);
    // If the object is already there, the PUT is skipped and the commit simply refers to it.
    if (!item.already_exists()) {
      SignedRequest put{TransportMethod::kPut, item.signed_upload_uri(), octet_stream_headers(),
                        frames};
      // Volume and object are captured by value, so the refresher holds its own copies whenever it
      // is called during the upload; this must outlive the call.
      UrlRefresher refresh = [this, volume, object]() { return refresh_upload_url(*this, volume, object); };
      SignedRetryPolicy policy{.max_chunk_retries = kChangeListUploadAttempts, .throttle = nullptr,
                               .max_rate_limit_backoffs = 0};
      ZORBE_CO_TRY(sent, co_await signed_request_with_retry(transport(), "upload intent", std::move(put), std::move(refresh), policy));
    }
    *intent.mutable_volume() = volume;
    // The object must be in place before the commit names it, so the intent is filled in only
    // after the upload has succeeded or proved unnecessary.
    intent.set_commit_id(id);
    intent.set_ref(ref_name.value_or(kDefaultRefName));
    for (auto& ref_pb : refs) *intent.add_uploaded_object_references() = std::move(ref_pb);
    std::optional<std::string> author = co_await resolve_commit_author(*this);
    if (author) intent.set_author(std::move(*author));
    *intent.mutable_deltas_object() = std::move(object);
  }

  // The parameter counts attempts in total, not extra ones: 0 and 1 both allow a single send, and
  // 3 allows at most two rebases to be followed by another try.
  const std::uint64_t max_attempts = std::max<std::uint64_t>(max_commit_retries, 1);
  // The lambdas capture by reference, and commit_version borrows the intent too; this works
  // because all of them live in this coroutine's frame until retry_loop finishes.
  auto send = [&](std::uint64_t attempt) {
    platform::log::debug(kLogTarget, "commit attempt volume={} attempt={} upserts={} removes={} uploaded_intent={}",
                         volume_name, attempt, upsert_count, remove_count, uploaded);
    return commit_version(*this, intent);
  };
  // The outcome is settled by commit_retry_decision; the rest only logs. The early return covers
  // errors and missing statuses, so the dereference after it is valid.
  auto classify = [&](std::uint64_t attempt, const VolumeResult<std::optional<v2::CommitStatus>>& answer) {
    VolumeRetryDecision decision = commit_retry_decision(attempt, max_attempts, answer);
    if (!answer || !*answer) return decision;
    const v2::CommitStatus& status = **answer;
    const int result = static_cast<int>(status.result());
    if (result == v2::COMMIT_RESULT_COMMITTED) {
      platform::log::info(kLogTarget, "commit complete volume={} commit_id={} attempt={}", volume_name,
                          status.commit_id(), attempt);
    } else if (result == v2::COMMIT_RESULT_REBASE_REQUIRED) {
      platform::log::warn(kLogTarget, "commit rebase required volume={} commit_id={} attempt={}", volume_name,
                          status.commit_id(), attempt);
    } else {
      platform::log::warn(kLogTarget, "commit failed volume={} result={} commit_id={}", volume_name,
                          protos::commit_result_name(result), status.commit_id());
    }
    return decision;
  };
  ZORBE_CO_TRY(landed, co_await platform::retry_loop(send, classify));
  // The optional is known to hold a status, since an empty answer was turned into a failure. Of
  // the statuses, only a committed one ends the loop successfully, so callers never receive a
  // rebase or failed result here.
  co_return std::move(**landed);
}

// Runs a commit with no upserts and a fresh id, so many paths also take the uploaded route of
// commit_path_deltas. An empty list is not special-cased here. The completion line is logged only
// on success, because an error leaves at the ZORBE_CO_TRY.
asio::awaitable<VolumeResult<v2::CommitStatus>> VolumeClient::remove_files(
    std::string volume, std::vector<std::pair<std::string, bool>> paths, std::uint64_t max_commit_retries,
    std::optional<std::string> ref_name) const {
  v2::VolumeRef ref = volume_ref(volume);
  platform::log::info(kLogTarget, "remove files start volume={} paths={}", volume, paths.size());
  ZORBE_CO_TRY(status, co_await commit_path_deltas(std::move(ref), {}, path_remove_deltas(std::move(paths)),
                                                   std::move(ref_name), std::nullopt, max_commit_retries));
  platform::log::info(kLogTarget, "remove files complete volume={} result={} commit_id={}", volume,
                      protos::commit_result_key(status->result()), status->commit_id());
  co_return status;
}

}  // namespace zorbe::volume
