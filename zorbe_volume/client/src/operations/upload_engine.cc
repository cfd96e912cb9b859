// Upload URLs and the signed-URL sink, the batch engine, uploads, staging,
// directory uploads and the resolution of prepared files.

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <format>
#include <system_error>
#include <utility>
#include <variant>

#include "zorbe/platform/log.h"
#include "zorbe/platform/retry.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/task_group.h"
#include "zorbe/platform/try.h"
#include "zorbe/platform/wall_clock.h"
#include "zorbe/protos/commit_result.h"
#include "zorbe/volume/client.h"
#include "content/chunk_route.h"
#include "content/local_files.h"
#include "content/pack_route.h"
#include "content/prepare.h"
#include "content/upload_content.h"
#include "operations/commit.h"
#include "operations/operations.h"
#include "operations/upload_engine.h"
#include "transport/errors.h"
#include "transport/log_target.h"
#include "transport/parallel_for.h"
#include "transport/rpc.h"
#include "transport/signed_request.h"

namespace zorbe::volume {

// ---- upload URLs and the sink ---------------------------------------------

asio::awaitable<VolumeResult<v2::RequestUploadURLsResponse>> request_upload_urls(
    const VolumeClient& client, v2::VolumeRef volume, std::vector<v2::UploadedObjectReference> objects) {
  v2::RequestUploadURLsRequest request;
  *request.mutable_volume() = std::move(volume);
  for (auto& object : objects) *request.add_objects() = std::move(object);
  co_return co_await rpc_with_volume<v2::RequestUploadURLsResponse>(
      channel_of(client), "RequestUploadURLs", std::move(request), [](auto& r) { return request_volume(r); }, false);
}

// Asks for a URL for this one object by way of request_upload_urls and takes the first item of the
// answer. An answer without items becomes a kTransport error, since there is no URL to go on with.
// put_one hands this to the retry code as its way to replace a URL.
asio::awaitable<VolumeResult<std::string>> refresh_upload_url(const VolumeClient& client, v2::VolumeRef volume,
                                                              v2::UploadedObjectReference object) {
  ZORBE_CO_TRY(answer, co_await request_upload_urls(client, std::move(volume), {std::move(object)}));
  if (answer->urls().empty()) co_return std::unexpected(VolumeClientError::transport("URL refresh returned no items"));
  co_return answer->urls(0).signed_upload_uri();
}

// Asks for all the URLs in one request, then uploads the objects side by side, at most
// chunk_concurrency at once. The answer is matched to the objects by position alone, so the
// references must be sent in the order of `objects`.
asio::awaitable<VolumeResult<std::vector<LandedObject>>> SignedUrlSink::put_objects(
    std::vector<PlannedObject> objects) {
  // Nothing to upload means no request at all.
  if (objects.empty()) co_return std::vector<LandedObject>{};
  std::vector<v2::UploadedObjectReference> refs;
  refs.reserve(objects.size());
  for (const PlannedObject& object : objects) refs.push_back(uploaded_ref_to_pb(object.ref()));
  const Duration started = platform::unix_now();
  ZORBE_CO_TRY(answer, co_await request_upload_urls(client_, volume_, std::move(refs)));
  platform::log::debug(kLogTarget, "upload URLs objects={} elapsed_ms={}", objects.size(),
                       platform::elapsed_since(started).as_millis());
  // The pairing below indexes the answer by object. With 3 objects and 2 items the third look-up
  // would be out of range, and a longer answer would leave the match in doubt, so unequal counts
  // fail before any object is sent.
  if (static_cast<std::size_t>(answer->urls_size()) != objects.size()) {
    co_return std::unexpected(VolumeClientError::transport(
        std::format("RequestUploadURLs returned {} items for {} objects", answer->urls_size(), objects.size())));
  }
  std::vector<std::pair<PlannedObject, v2::UploadUrlItem>> pairs;
  pairs.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    pairs.emplace_back(std::move(objects[i]), std::move(*answer->mutable_urls(static_cast<int>(i))));
  }
  co_return co_await parallel_for(std::move(pairs), config_.chunk_concurrency,
                                  [this](std::pair<PlannedObject, v2::UploadUrlItem> pair) {
                                    return put_one(std::move(pair.first), std::move(pair.second));
                                  });
}

asio::awaitable<VolumeResult<LandedObject>> SignedUrlSink::put_one(PlannedObject object,
                                                                  v2::UploadUrlItem item) const {
  // The store already has this object: no bytes are sent, and `true` in the result tells the
  // caller so. The key still comes from the item, as it does after a PUT.
  if (item.already_exists()) co_return LandedObject{item.object_key(), true};
  const std::string_view label = object.is_pack ? "upload pack" : "upload chunk";
  // The size and the reference are taken here because object.data is moved into the request
  // further down. The size is needed once more for the log line after the upload.
  const std::uint64_t size = object.data ? object.data->size() : 0;
  const Duration started = platform::unix_now();
  v2::UploadedObjectReference ref = uploaded_ref_to_pb(object.ref());
  // A refreshed URL must lead to the same object, since the result below reports the key of the
  // first item whichever URL the PUT finally used. The refresh request therefore names that key.
  ref.set_object_key(item.object_key());
  UrlRefresher refresh = [this, ref]() { return refresh_upload_url(client_, volume_, ref); };
  SignedRequest put{TransportMethod::kPut, item.signed_upload_uri(), octet_stream_headers(), std::move(object.data)};
  // The throttle comes from the sink's creator. In a batch, the chunk sink and the pack sink hold
  // the same one, so their requests share its state.
  SignedRetryPolicy policy{.max_chunk_retries = config_.max_chunk_retries,
                           .throttle = throttle_,
                           .max_rate_limit_backoffs = config_.max_rate_limit_retries};
  ZORBE_CO_TRY(sent, co_await signed_request_with_retry(client_.transport(), label, std::move(put), std::move(refresh), std::move(policy)));
  platform::log::debug(kLogTarget, "{} bytes={} elapsed_ms={}", label, size, platform::elapsed_since(started).as_millis());
  co_return LandedObject{item.object_key(), false};
}

// ---- the batch engine ------------------------------------------------------

BatchSplit batch_split(std::uint64_t large_files, const UploadConfig& config) {
  BatchSplit split;
  split.large_files = large_files;
  // Zero settings count as one. All three terms of the minimum below are then at least 1, so the
  // division has no zero divisor, also when the batch has no large files.
  split.chunk_budget = std::max<std::uint64_t>(config.chunk_concurrency, 1);
  // Also capped by the budget, so that each file gets at least one chunk. With 3 large files,
  // chunk_concurrency 16 and file_concurrency 8 this is min(3, 16, 8) = 3 files, and 16 / 3 gives
  // 5 chunks each: 15 in flight, never above the 16 allowed.
  split.large_file_concurrency = std::min({std::max<std::uint64_t>(large_files, 1), split.chunk_budget,
                                           std::max<std::uint64_t>(config.file_concurrency, 1)});
  split.chunks_per_file = split.chunk_budget / split.large_file_concurrency;
  return split;
}

// Splits the files into two lists of indices into `sizes`, each in ascending order. An index lands
// in exactly one list, which lets the two routes of a batch work on the same vector of files
// without meeting.
Routes partition(const std::vector<std::uint64_t>& sizes, std::uint64_t max_pack_bytes) {
  const DataPackBuilder empty;
  Routes routes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The builder stays empty throughout, so the question is whether the file would fit in a pack
    // on its own. Empty files go by the chunk route whatever the limit is.
    if (sizes[i] > 0 && empty.fits(sizes[i], max_pack_bytes)) {
      routes.pack.push_back(i);
    } else {
      routes.chunk.push_back(i);
    }
  }
  return routes;
}

// Rejects settings that could give objects above kMaxObjectBytes; a value equal to it passes.
// upload_batch_files calls this first, so a bad setting fails before any content is read or any
// URL is asked for.
VolumeResult<void> check_object_limits(const UploadConfig& config) {
  auto too_large = [](std::string_view name, std::uint64_t value) {
    return VolumeClientError::rpc(StatusCode::kInvalidArgument,
                                  std::format("upload {} of {} bytes exceeds the {} byte maximum object size", name,
                                              value, kMaxObjectBytes));
  };
  if (config.chunk_size > kMaxObjectBytes) return std::unexpected(too_large("chunk_size", config.chunk_size));
  if (config.max_pack_bytes > kMaxObjectBytes) {
    return std::unexpected(too_large("max_pack_bytes", config.max_pack_bytes));
  }
  return {};
}

asio::awaitable<VolumeResult<std::vector<UploadedFile>>> upload_batch_files(
    const VolumeClient& client, const v2::VolumeRef& volume, std::vector<UploadFile> files, const UploadConfig& config,
    std::shared_ptr<platform::Throttle> throttle, const PackBuffers& pack_buffers) {
  ZORBE_CO_TRY(checked, check_object_limits(config));
  // Sizes are what the contents recorded; nothing is read here.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  // Routing and both routes use this one list, so a file is treated by the same size all the way
  // through.
  for (const UploadFile& file : files) sizes.push_back(file.content.size());
  const Routes routes = partition(sizes, config.max_pack_bytes);
  const BatchSplit split = batch_split(routes.chunk.size(), config);
  platform::log::debug(kLogTarget,
                       "upload batch routing large_files={} large_file_concurrency={} chunks_per_file={} chunk_budget={}",
                       split.large_files, split.large_file_concurrency, split.chunks_per_file, split.chunk_budget);

  // upload_one_file runs for several files at once, each with this configuration, so it holds one
  // file's share of the chunk budget instead of the whole. The pack sink keeps the full
  // chunk_concurrency: the budget is divided among large files, not between the two routes.
  UploadConfig chunk_config = config;
  chunk_config.chunk_concurrency = split.chunks_per_file;
  SignedUrlSink chunk_sink(client, volume, throttle, chunk_config);
  SignedUrlSink pack_sink(client, volume, throttle, config);

  using Route = VolumeResult<std::vector<UploadedFile>>;
  // A coroutine lambda reaches its captures through the lambda object, not through a copy in its
  // frame. Both route lambdas are therefore named locals that outlive their coroutines; calling a
  // temporary lambda here would leave the captures dangling at the first suspension.
  auto chunk_route = [&]() -> asio::awaitable<Route> {
    co_return co_await parallel_for(routes.chunk, split.large_file_concurrency,
                                    [&](std::size_t i) -> asio::awaitable<VolumeResult<UploadedFile>> {
                                      co_return co_await upload_one_file(files[i], sizes[i], chunk_config, chunk_sink);
                                    });
  };
  auto pack_route = [&]() -> asio::awaitable<Route> {
    // An empty list, not a missing route, so that the merge at the end can count on two results.
    if (routes.pack.empty()) co_return std::vector<UploadedFile>{};
    std::vector<std::pair<UploadFile, std::uint64_t>> members;
    members.reserve(routes.pack.size());
    for (std::size_t i : routes.pack) members.emplace_back(files[i], sizes[i]);
    // The result is not examined until the buffers are dealt with, so they are dropped after a
    // failed pack route as well as after a successful one.
    auto packed = co_await pack_and_upload(std::move(members), pack_sink, config, pack_buffers);
    // Kept for later batches, the pack buffers would add to the peak of a
    // chunk route still under way in this one: such a batch lets them go,
    // and the next one maps its own.
    if (!routes.chunk.empty()) {
      pack_buffers.members->drop_kept();
      pack_buffers.packs->drop_kept();
    }
    co_return packed;
  };
  // The routes run side by side, each a coroutine of its own, so neither
  // waits on the other to make progress; the first to fail, whichever it
  // is, fails the batch at once, and the other is cancelled there.
  std::vector<asio::awaitable<Route>> both;
  // The order is fixed: the chunk route's result is read at index 0 and the pack route's at index
  // 1 below.
  both.push_back(chunk_route());
  both.push_back(pack_route());
  std::expected<std::vector<Route>, Route> done;
  std::exception_ptr thrown;
  try {
    done = co_await platform::all_or_first_failure(std::move(both), [](const Route& r) { return !r.has_value(); });
  } catch (...) {
    // C++ allows no co_await inside a catch handler, and telling a cancellation from a failure
    // needs one. The exception is kept and looked at after the handler. `done` still holds an
    // empty vector in that case, so `thrown` must be handled before any result is indexed.
    thrown = std::current_exception();
  }
  if (thrown) {
    // Our own cancellation unwinds; a route's exception is its failure.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
    co_return std::unexpected(error_from_exception(thrown));
  }
  // The outer error is the Route that failed, and the predicate above picks only routes without a
  // value, so its inner error is there to take.
  if (!done) co_return std::unexpected(std::move(done.error().error()));
  // Files of the chunk route come first, then those of the pack route. The result can thus differ
  // in order from `files`, and callers must match by path, not by position.
  std::vector<UploadedFile> out = std::move(*(*done)[0]);
  for (auto& file : *(*done)[1]) out.push_back(std::move(file));
  co_return out;
}

namespace {

// Runs every batch of `files`; `on_batch` sees the 1-based batch number and
// its file count before the batch starts.
template <class OnBatch>
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> run_batches(const VolumeClient& client,
                                                                    const v2::VolumeRef& volume,
                                                                    std::vector<UploadFile> files,
                                                                    const UploadConfig& config, OnBatch on_batch) {
  // Made once for the run and passed to every batch. The batches run strictly one after another,
  // so pack buffers kept by one batch are free for the next.
  auto throttle = std::make_shared<platform::Throttle>();
  const PackBuffers pack_buffers = PackBuffers::for_settings(pack_settings(config));
  std::vector<UploadedFile> uploaded;
  // A batch size of 0 would keep `start` where it is and loop for ever, so it counts as 1. With
  // 250 files and a size of 100 the batches are [0, 100), [100, 200) and [200, 250).
  const std::size_t batch_size = std::max<std::size_t>(config.batch_size, 1);
  std::size_t batch = 0;
  for (std::size_t start = 0; start < files.size(); start += batch_size) {
    const std::size_t end = std::min(files.size(), start + batch_size);
    std::vector<UploadFile> chunk(std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(end)));
    on_batch(++batch, chunk.size());
    // The first failed batch ends the run with its error. What earlier batches uploaded is not
    // returned, and no commit has named it yet.
    ZORBE_CO_TRY(result, co_await upload_batch_files(client, volume, std::move(chunk), config, throttle,
                                                              pack_buffers));
    for (auto& file : *result) uploaded.push_back(std::move(file));
  }
  co_return uploaded;
}

}  // namespace

// All batches are uploaded before the single commit that names their files, so a failure in any
// batch leaves the volume as it was. The returned list holds one status, or none when there were
// no files.
asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> VolumeClient::upload_files(UploadRequest request,
                                                                                       UploadConfig config) const {
  v2::VolumeRef volume = volume_ref(request.volume);
  // Counted now, because the files are moved out of the request before the final log line needs
  // the number.
  const std::size_t file_count = request.files.size();
  platform::log::info(kLogTarget, "upload start volume={} files={} batch_size={} file_concurrency={} chunk_concurrency={}",
                      request.volume, file_count, std::max<std::size_t>(config.batch_size, 1),
                      std::max<std::size_t>(config.file_concurrency, 1),
                      std::max<std::size_t>(config.chunk_concurrency, 1));
  std::size_t batches = 0;
  ZORBE_CO_TRY(uploaded, co_await run_batches(*this, volume, std::move(request.files), config,
                                              [&](std::size_t batch, std::size_t files) {
                                                batches = batch;
                                                platform::log::debug(kLogTarget,
                                                                     "upload batch start volume={} batch={} files={}",
                                                                     request.volume, batch, files);
                                              }));
  if (uploaded->empty()) {
    platform::log::info(kLogTarget, "upload complete volume={} files=0 commits=0", request.volume);
    co_return std::vector<v2::CommitStatus>{};
  }
  const Duration started = platform::unix_now();
  // The status is returned with whatever result it carries; this method only logs the result, so
  // the caller has to look at it.
  ZORBE_CO_TRY(status, co_await commit_path_deltas(std::move(volume), std::move(*uploaded), {}, request.ref_name,
                                                   std::nullopt, config.max_commit_retries));
  platform::log::debug(kLogTarget, "upload commit elapsed_ms={}", platform::elapsed_since(started).as_millis());
  platform::log::info(kLogTarget, "upload complete volume={} files={} batches={} result={} commit_id={}",
                      request.volume, file_count, batches, protos::commit_result_key(status->result()),
                      status->commit_id());
  co_return std::vector<v2::CommitStatus>{std::move(*status)};
}

asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> VolumeClient::upload_directory(
    std::string volume, std::filesystem::path directory, std::optional<std::string> ref_name,
    UploadConfig config) const {
  ZORBE_CO_TRY(files, co_await collect_local_files(directory.string()));
  UploadRequest request{std::move(volume), std::move(*files), std::move(ref_name)};
  co_return co_await upload_files(std::move(request), config);
}

// The same batches as upload_files, but without a commit: the caller gets the uploaded files to
// commit later, and on_batch has nothing to do.
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> VolumeClient::stage_files(std::string volume,
                                                                                  std::vector<UploadFile> files,
                                                                                  UploadConfig config) const {
  const v2::VolumeRef ref = volume_ref(volume);
  co_return co_await run_batches(*this, ref, std::move(files), config, [](std::size_t, std::size_t) {});
}

asio::awaitable<VolumeResult<std::vector<UploadedFile>>> VolumeClient::stage_prepared_files(
    std::string volume, const PreparedFiles& prepared, UploadConfig config) const {
  const v2::VolumeRef ref = volume_ref(volume);
  std::vector<UploadFile> files;
  files.reserve(prepared.files.size());
  for (const UploadFile& file : prepared.files) {
    // Only the content is replaced by what the refresh returns; path and metadata stay as
    // prepared. The first file that fails here ends the call before anything is uploaded.
    ZORBE_CO_TRY(content, co_await refresh_local_path(file.content));
    files.push_back(UploadFile{file.path, std::move(*content), file.metadata});
  }
  ZORBE_CO_TRY(uploaded, co_await run_batches(*this, ref, std::move(files), config, [](std::size_t, std::size_t) {}));
  // The commit id is worked out again from what was really uploaded, which is why this comes after
  // the upload. A file edited since preparation gives another id and ends in kFailedPrecondition,
  // which resolve_retry_decision does not retry.
  ZORBE_CO_TRY(commit_id, file_tree_commit_id(prepared.ref_name, *uploaded));
  if (*commit_id != prepared.commit_id) {
    co_return std::unexpected(
        VolumeClientError::rpc(StatusCode::kFailedPrecondition, "files changed after preparation"));
  }
  co_return uploaded;
}

// ---- resolution of prepared files -----------------------------------------

platform::RetryDecision<ResolveSetback> resolve_retry_decision(const ResolveStep& step, Duration now,
                                                               Duration deadline, Duration poll_interval) {
  using Decision = platform::RetryDecision<ResolveSetback>;
  // The loop may end only with a version or with a ResolveFinal, since resolve_prepared_files
  // reads the error as a ResolveFinal without asking. Hence a plain error that is not worth a
  // retry is wrapped in one here, and a step that is final already passes unchanged. Everything
  // else, ResolveAgain included, reaches the waits below.
  if (step) return Decision::done();
  if (const auto* error = std::get_if<VolumeClientError>(&step.error())) {
    const bool retryable = error->is_transport() || error->is_rpc(StatusCode::kDeadlineExceeded) ||
                           error->is_rpc(StatusCode::kUnavailable);
    if (!retryable) return Decision::fail(ResolveFinal{*error});
  } else if (std::holds_alternative<ResolveFinal>(step.error())) {
    return Decision::done();
  }
  // Past the deadline the next step starts at once, and times out.
  if (now >= deadline) return Decision::retry_after(Duration::zero());
  // The wait is the poll interval, but at least 1 ms so that an interval of 0 does not spin, and
  // at most the time left. With 200 ms left, an interval of 500 ms becomes 200 ms, and the next
  // step reports the timeout on time.
  return Decision::retry_after(
      std::min(deadline.saturating_sub(now), std::max(poll_interval, Duration::from_millis(1))));
}

namespace {

std::unexpected<ResolveSetback> setback(ResolveSetback why) { return std::unexpected(std::move(why)); }

// Whether every local prepared file can still be opened and read; the
// first one that cannot gives its error. Run after a staging that failed
// with a kTransport error, so that a file deleted, made unreadable or
// replaced by a directory since preparation ends the resolution with its own
// cause instead of being retried until the deadline hides it.
asio::awaitable<std::optional<VolumeClientError>> local_failure(const PreparedFiles& prepared) {
  for (const UploadFile& file : prepared.files) {
    if (!file.content.is_local()) continue;
    // The job owns its copy of the content, so it does not depend on `prepared` while it runs on
    // the pool.
    auto probe = co_await platform::spawn_blocking([content = file.content] {
      return local_fs::probe_readable(content.local());
    });
    if (!probe) co_return VolumeClientError::transport("background task failed");
    // The outer result says whether the job ran, the inner one whether the file failed: its first
    // part completes "cannot ...", its second is the cause.
    if (*probe) {
      co_return VolumeClientError::transport(
          std::format("cannot {} prepared file {:?}: {}", (*probe)->first, file.path, (*probe)->second));
    }
  }
  co_return std::nullopt;
}

// What one resolution carries from attempt to attempt. The progress fields let a retry go on where
// the last attempt stopped instead of uploading again. `client`, `prepared` and `config` are
// references and must outlive the object; it lives in the frame of resolve_prepared_files, which
// awaits every step.
struct Resolution {
  const VolumeClient& client;
  std::string volume_name;
  v2::VolumeKind kind;
  const PreparedFiles& prepared;
  const ResolveConfig& config;
  v2::VolumeRef volume;
  bool volume_exists = false;
  // When the current wait on a pending commit began; empty while no such wait is under way.
  std::optional<Duration> pending_since;  // as platform::unix_now()
  std::optional<std::vector<UploadedFile>> staged;
  // Kept after the first build, so that every replay sends the same intent under the same commit
  // id.
  std::optional<v2::CommitIntent> intent;

  VolumeClientError unexpected_identity() const {
    return VolumeClientError::decode("commit status has an unexpected commit identity");
  }
  VolumeClientError set_failed(int result) const {
    return VolumeClientError::rpc(StatusCode::kFailedPrecondition,
                                  std::format("file set commit failed: {}", protos::commit_result_name(result)));
  }

  // One attempt. It asks for the prepared commit id before doing anything else, so a commit that
  // landed although its answer was lost is found here, not made a second time. Only when the
  // status calls for it does the attempt go on to commit().
  asio::awaitable<ResolveStep> step() {
    v2::GetCommitStatusRequest request;
    *request.mutable_volume() = volume;
    request.set_commit_id(prepared.commit_id);
    auto answer = co_await client.get_commit_status(std::move(request));
    std::optional<v2::CommitStatus> status;
    if (!answer) {
      // kNotFound is an expected answer: nothing is committed under this id yet, and perhaps the
      // volume is missing too. `status` stays empty and the code below takes it from there.
      if (!answer.error().is_rpc(StatusCode::kNotFound)) co_return setback(std::move(answer.error()));
    } else {
      if (!answer->has_status()) co_return setback(VolumeClientError::decode("GetCommitStatus returned no status"));
      status = std::move(*answer->mutable_status());
      volume_exists = true;
      if (status->commit_id() != prepared.commit_id) co_return setback(unexpected_identity());
    }
    auto version = committed_version(status ? &*status : nullptr, prepared.commit_id);
    if (!version) co_return setback(std::move(version.error()));
    if (*version) co_return std::move(**version);

    if (!status) {
      if (!volume_exists) {
        v2::CreateVolumeRequest create;
        create.set_name(volume_name);
        create.set_volume_type(kind);
        auto created = co_await client.create_volume(std::move(create));
        // kAlreadyExists counts as success, since another client may have created the volume in
        // the meantime. Later attempts skip the creation.
        if (!created && !created.error().is_rpc(StatusCode::kAlreadyExists)) {
          co_return setback(std::move(created.error()));
        }
        volume_exists = true;
      }
      pending_since.reset();
    } else if (status->result() == v2::COMMIT_RESULT_PENDING) {
      // The clock starts at the first pending answer and is not moved by later ones. With a
      // pending_replay of 10 s, attempts before that only poll; the first one after it falls
      // through to commit(), which sends the same intent again.
      if (!pending_since) pending_since = platform::unix_now();
      if (platform::elapsed_since(*pending_since) < config.pending_replay) co_return setback(ResolveAgain{});
    } else {
      pending_since.reset();
      const int result = static_cast<int>(status->result());
      // A required rebase goes on to commit() with the intent already built. Any other result here
      // is final: set_failed gives kFailedPrecondition, which is not retried.
      if (result != v2::COMMIT_RESULT_REBASE_REQUIRED) co_return setback(set_failed(result));
    }
    co_return co_await commit();
  }

  asio::awaitable<ResolveStep> commit() {
    if (!staged) {
      auto files = co_await client.stage_prepared_files(volume_name, prepared, config.upload);
      if (!files) {
        // Only transport errors are probed, as the other retried kinds do not come from reading a
        // file. A cause found on the disk is wrapped as final, because as a plain transport error
        // it would be retried.
        if (files.error().kind() == VolumeClientError::Kind::kTransport) {
          if (auto local = co_await local_failure(prepared)) co_return setback(ResolveFinal{std::move(*local)});
        }
        co_return setback(std::move(files.error()));
      }
      staged = std::move(*files);
    }
    if (!intent) {
      auto built = co_await client.build_path_intent(volume, *staged, prepared.ref_name,
                                                     path_remove_deltas({{"/", true}}), kind);
      if (!built) co_return setback(std::move(built.error()));
      // Each status request and check of this resolution goes by the prepared id. A commit under
      // another id could land and never be recognised, so a mismatch stops before anything is
      // sent.
      if (built->commit_id() != prepared.commit_id) {
        co_return setback(VolumeClientError::rpc(StatusCode::kFailedPrecondition,
                                                 "prepared files produced a different commit identity"));
      }
      intent = std::move(*built);
    }
    auto answer = co_await commit_version(client, *intent);
    if (!answer) co_return setback(std::move(answer.error()));
    if (!*answer) co_return setback(VolumeClientError::decode("CommitVersion returned no status"));
    const v2::CommitStatus& status = **answer;
    if (status.commit_id() != prepared.commit_id) co_return setback(unexpected_identity());
    auto version = committed_version(&status, prepared.commit_id);
    if (!version) co_return setback(std::move(version.error()));
    if (*version) co_return std::move(**version);
    const int result = static_cast<int>(status.result());
    if (result == v2::COMMIT_RESULT_PENDING) {
      // Set anew even if a wait was running: the replay interval counts from this send, so a
      // commit that stays pending is replayed once per interval, not at every poll.
      pending_since = platform::unix_now();
      co_return setback(ResolveAgain{});
    }
    if (result == v2::COMMIT_RESULT_REBASE_REQUIRED) co_return setback(ResolveAgain{});
    co_return setback(set_failed(result));
  }
};


}  // namespace

asio::awaitable<VolumeResult<v2::VersionInfo>> VolumeClient::resolve_prepared_files(std::string volume,
                                                                                   v2::VolumeKind volume_kind,
                                                                                   const PreparedFiles& prepared,
                                                                                   ResolveConfig config) const {
  if (volume_kind == v2::VOLUME_KIND_UNSPECIFIED) {
    co_return std::unexpected(VolumeClientError::rpc(StatusCode::kInvalidArgument,
                                                     "prepared file resolution requires a source-code volume"));
  }
  // The saturating addition keeps a very large timeout from wrapping round to a deadline in the
  // past.
  const Duration deadline = platform::unix_now().saturating_add(config.timeout);
  Resolution resolution{*this, volume, volume_kind, prepared, config, volume_ref(volume), false, std::nullopt,
                        std::nullopt, std::nullopt};
  auto step = [&](std::uint64_t) -> asio::awaitable<ResolveStep> {
    // The deadline is tested only between attempts; one already under way is not cut short here.
    // The error must be wrapped as final, since a plain kDeadlineExceeded counts as retryable and
    // the loop would then go round without end. With a timeout of zero no request is sent.
    if (platform::unix_now() >= deadline) {
      co_return setback(ResolveFinal{VolumeClientError::rpc(
          StatusCode::kDeadlineExceeded, std::format("timed out resolving prepared files for volume {:?}", volume))});
    }
    co_return co_await resolution.step();
  };
  auto classify = [&](std::uint64_t, const ResolveStep& outcome) {
    return resolve_retry_decision(outcome, platform::unix_now(), deadline, config.poll_interval);
  };
  ResolveStep resolved = co_await platform::retry_loop(step, classify);
  if (resolved) co_return std::move(*resolved);
  co_return std::unexpected(std::move(std::get<ResolveFinal>(resolved.error()).error));
}

}  // namespace zorbe::volume
