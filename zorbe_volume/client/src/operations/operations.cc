// The plain request-and-answer operations.

#include "zorbe/volume/client.h"
#include "operations/operations.h"
#include "transport/channel.h"
#include "transport/rpc.h"

namespace zorbe::volume {

// Sorts a commit answer into three outcomes: an empty optional when there is no status or its
// result is not COMMITTED, a decode error when a committed status contradicts itself or the
// caller, and otherwise the version. A caller must therefore test both the result and the optional
// inside it.
VolumeResult<std::optional<v2::VersionInfo>> committed_version(const v2::CommitStatus* status,
                                                               std::string_view expected_commit_id) {
  // The null test comes first because the second half dereferences the pointer. A version carried
  // by a status with any other result is ignored.
  if (status == nullptr || status->result() != v2::COMMIT_RESULT_COMMITTED) {
    return std::optional<v2::VersionInfo>();
  }
  if (!status->has_version()) {
    return std::unexpected(VolumeClientError::decode("committed file set has no version"));
  }
  // The version must belong to the caller's own commit: with expected id "a", a committed version
  // carrying "b" is an error, not a success.
  if (status->version().commit_id() != expected_commit_id) {
    return std::unexpected(
        VolumeClientError::decode("committed version has an unexpected commit identity"));
  }
  // Copied out of the status, so the result stays valid after the status is gone.
  return std::optional<v2::VersionInfo>(status->version());
}

namespace {
// Generic over the request type, so the one lambda serves each rpc_with_volume call below.
constexpr auto kVolumeOf = [](auto& request) { return request_volume(request); };
}  // namespace

// Uses plain rpc, without kVolumeOf, and on success records the new volume's id under its name.
// The coroutine reads channel_ again after the call, so the client must outlive the awaitable.
asio::awaitable<VolumeResult<v2::CreateVolumeResponse>> VolumeClient::create_volume(
    v2::CreateVolumeRequest request) const {
  auto answer = co_await rpc<v2::CreateVolumeResponse>(*channel_, "CreateVolume", std::move(request));
  // The answer is tested before it is dereferenced; a failed call leaves the id cache as it was.
  if (answer && answer->has_volume()) {
    channel_->volume_ids->store(answer->volume().name(), answer->volume().volume_id());
  }
  co_return answer;
}

asio::awaitable<VolumeResult<v2::GetVolumeResponse>> VolumeClient::get_volume(
    v2::GetVolumeRequest request) const {
  auto answer =
      co_await rpc_with_volume<v2::GetVolumeResponse>(*channel_, "GetVolume", std::move(request), kVolumeOf, true);
  // Stored under the name in the answer, not the one in the request.
  if (answer && answer->has_volume()) {
    channel_->volume_ids->store(answer->volume().name(), answer->volume().volume_id());
  }
  co_return answer;
}

asio::awaitable<VolumeResult<v2::ListVolumesResponse>> VolumeClient::list_volumes(
    v2::ListVolumesRequest request) const {
  co_return co_await rpc<v2::ListVolumesResponse>(*channel_, "ListVolumes", std::move(request));
}

asio::awaitable<VolumeResult<v2::DeleteVolumeResponse>> VolumeClient::delete_volume(
    v2::DeleteVolumeRequest request) const {
  // Copied before the request is moved into the call, since the eviction afterwards still needs
  // it. It stays empty when the request names no volume, and then nothing is evicted.
  std::optional<std::string> name;
  if (request.has_volume()) name = request.volume().name();
  auto answer = co_await rpc_with_volume<v2::DeleteVolumeResponse>(*channel_, "DeleteVolume", std::move(request),
                                                                   kVolumeOf, false);
  // Forgotten whatever the outcome, so that the next call goes by name.
  if (name) channel_->volume_ids->evict(*name);
  co_return answer;
}

asio::awaitable<VolumeResult<v2::CreateRefResponse>> VolumeClient::create_ref(
    v2::CreateRefRequest request) const {
  co_return co_await rpc_with_volume<v2::CreateRefResponse>(*channel_, "CreateRef", std::move(request), kVolumeOf,
                                                            false);
}

asio::awaitable<VolumeResult<v2::DeleteRefResponse>> VolumeClient::delete_ref(
    v2::DeleteRefRequest request) const {
  co_return co_await rpc_with_volume<v2::DeleteRefResponse>(*channel_, "DeleteRef", std::move(request), kVolumeOf,
                                                            false);
}

asio::awaitable<VolumeResult<v2::ListRefsResponse>> VolumeClient::list_refs(
    v2::ListRefsRequest request) const {
  co_return co_await rpc_with_volume<v2::ListRefsResponse>(*channel_, "ListRefs", std::move(request), kVolumeOf,
                                                           true);
}

asio::awaitable<VolumeResult<v2::ListVolumeVersionsResponse>> VolumeClient::list_volume_versions(
    v2::ListVolumeVersionsRequest request) const {
  co_return co_await rpc_with_volume<v2::ListVolumeVersionsResponse>(
      *channel_, "ListVolumeVersions", std::move(request), kVolumeOf, true);
}

asio::awaitable<VolumeResult<v2::ListFilesResponse>> VolumeClient::list_files(
    v2::ListFilesRequest request) const {
  co_return co_await rpc_with_volume<v2::ListFilesResponse>(*channel_, "ListFiles", std::move(request), kVolumeOf,
                                                            true);
}

// Each call asks the service anew, which the downloads rely on: they call this again to replace a
// signed URL. The request is taken by value, so a caller that passes a copy can still pin its own
// to the answered version.
asio::awaitable<VolumeResult<v2::GetFileResponse>> VolumeClient::get_file(
    v2::GetFileRequest request) const {
  co_return co_await rpc_with_volume<v2::GetFileResponse>(*channel_, "GetFile", std::move(request), kVolumeOf,
                                                          true);
}

asio::awaitable<VolumeResult<v2::GetCommitStatusResponse>> VolumeClient::get_commit_status(
    v2::GetCommitStatusRequest request) const {
  auto answer = co_await rpc_with_volume<v2::GetCommitStatusResponse>(
      *channel_, "GetCommitStatus", std::move(request), kVolumeOf, true);
  // Both presence tests matter: an unset protobuf submessage reads as empty strings, which would
  // otherwise be stored as a name and id.
  if (answer && answer->has_status() && answer->status().has_volume()) {
    channel_->volume_ids->store(answer->status().volume().name(), answer->status().volume().volume_id());
  }
  co_return answer;
}

}  // namespace zorbe::volume
