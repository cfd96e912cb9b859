// The upload engine behind VolumeClient's uploads (client.h holds their
// contract). Each batch:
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
// Thread safety: the sink is read-only and shared by the concurrent
// put_objects calls of one operation.

#ifndef ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_UPLOAD_ENGINE_H_
#define ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_UPLOAD_ENGINE_H_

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

#include "content/pack_route.h"
#include "content/types.h"
#include "transport/errors.h"
#include "zorbe/platform/throttle.h"
#include "zorbe/platform/wall_clock.h"
#include "zorbe/volume/client.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {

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
// deadline (where it times out). Times are platform::unix_now() values.
platform::RetryDecision<ResolveSetback> resolve_retry_decision(const ResolveStep& step, Duration now,
                                                               Duration deadline, Duration poll_interval);

// One RequestUploadURLs call; a stale cached id evicts and fails.
asio::awaitable<VolumeResult<v2::RequestUploadURLsResponse>> request_upload_urls(
    const VolumeClient& client, v2::VolumeRef volume, std::vector<v2::UploadedObjectReference> objects);
// The first URL of a one-object RequestUploadURLs answer.
asio::awaitable<VolumeResult<std::string>> refresh_upload_url(const VolumeClient& client, v2::VolumeRef volume,
                                                              v2::UploadedObjectReference object);

// One batch of the upload engine: both routes at once, chunk-route
// results first. The first route to fail fails the batch with its error at
// once, the other cancelled and awaited. The pack route's buffers are the
// operation's, shared by its batches.
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> upload_batch_files(
    const VolumeClient& client, const v2::VolumeRef& volume, std::vector<UploadFile> files, const UploadConfig& config,
    std::shared_ptr<platform::Throttle> throttle, const PackBuffers& pack_buffers);

class SignedUrlSink final : public ContentSink {
 public:
  SignedUrlSink(const VolumeClient& client, v2::VolumeRef volume, std::shared_ptr<platform::Throttle> throttle,
                UploadConfig config)
      : client_(client), volume_(std::move(volume)), throttle_(std::move(throttle)), config_(config) {}

  asio::awaitable<VolumeResult<std::vector<LandedObject>>> put_objects(
      std::vector<PlannedObject> objects) override;

 private:
  asio::awaitable<VolumeResult<LandedObject>> put_one(PlannedObject object, v2::UploadUrlItem item) const;

  const VolumeClient& client_;
  v2::VolumeRef volume_;
  std::shared_ptr<platform::Throttle> throttle_;
  UploadConfig config_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_OPERATIONS_UPLOAD_ENGINE_H_
