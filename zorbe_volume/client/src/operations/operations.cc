// The volume-id cache and the plain request-and-answer operations.

#include <format>
#include <new>

#include "zorbe/volume/client.h"
#include "operations/operations.h"
#include "transport/rpc.h"

namespace zorbe::volume {

std::optional<v2::VersionSelector> version_selector(std::optional<std::uint64_t> version_id,
                                                    std::optional<std::string> ref_name) {
  if (version_id.has_value() == ref_name.has_value()) return std::nullopt;
  v2::VersionSelector selector;
  if (version_id) {
    selector.set_version_id(*version_id);
  } else {
    selector.set_ref_name(std::move(*ref_name));
  }
  return selector;
}

VolumeResult<std::optional<v2::VersionInfo>> committed_version(const v2::CommitStatus* status,
                                                               std::string_view expected_commit_id) {
  if (status == nullptr || status->result() != v2::COMMIT_RESULT_COMMITTED) {
    return std::optional<v2::VersionInfo>();
  }
  if (!status->has_version()) {
    return std::unexpected(VolumeClientError::decode("committed file set has no version"));
  }
  if (status->version().commit_id() != expected_commit_id) {
    return std::unexpected(
        VolumeClientError::decode("committed version has an unexpected commit identity"));
  }
  return std::optional<v2::VersionInfo>(status->version());
}

// The map's lock guards single lookups and updates only. An insert that
// runs out of memory leaves the map as it was (no half-made entry), so the
// cache never becomes unusable; such a failure just stores nothing.
v2::VolumeRef VolumeClient::volume_ref(std::string_view name) const {
  v2::VolumeRef ref;
  ref.set_name(std::string(name));
  try {
    std::lock_guard lock(volume_ids_->mutex);
    if (auto it = volume_ids_->ids.find(std::string(name)); it != volume_ids_->ids.end()) {
      ref.set_volume_id(it->second);
    }
  } catch (const std::bad_alloc&) {
    ref.clear_volume_id();
  }
  return ref;
}

void VolumeClient::cache_volume_id(std::string_view name, std::string_view volume_id) const {
  if (name.empty() || volume_id.empty()) return;
  try {
    std::string key(name), value(volume_id);
    std::lock_guard lock(volume_ids_->mutex);
    volume_ids_->ids.insert_or_assign(std::move(key), std::move(value));
  } catch (const std::bad_alloc&) {
  }
}

void VolumeClient::evict_volume_id(std::string_view name) const {
  try {
    std::string key(name);
    std::lock_guard lock(volume_ids_->mutex);
    volume_ids_->ids.erase(key);
  } catch (const std::bad_alloc&) {
  }
}

namespace {
constexpr auto kVolumeOf = [](auto& request) { return request_volume(request); };
}  // namespace

asio::awaitable<VolumeResult<v2::CreateVolumeResponse>> VolumeClient::create_volume(
    v2::CreateVolumeRequest request) const {
  auto answer = co_await rpc<v2::CreateVolumeResponse>(*this, "CreateVolume", std::move(request));
  if (answer && answer->has_volume()) {
    cache_volume_id(answer->volume().name(), answer->volume().volume_id());
  }
  co_return answer;
}

asio::awaitable<VolumeResult<v2::GetVolumeResponse>> VolumeClient::get_volume(
    v2::GetVolumeRequest request) const {
  auto answer =
      co_await rpc_with_volume<v2::GetVolumeResponse>(*this, "GetVolume", std::move(request), kVolumeOf, true);
  if (answer && answer->has_volume()) {
    cache_volume_id(answer->volume().name(), answer->volume().volume_id());
  }
  co_return answer;
}

asio::awaitable<VolumeResult<v2::ListVolumesResponse>> VolumeClient::list_volumes(
    v2::ListVolumesRequest request) const {
  co_return co_await rpc<v2::ListVolumesResponse>(*this, "ListVolumes", std::move(request));
}

asio::awaitable<VolumeResult<v2::DeleteVolumeResponse>> VolumeClient::delete_volume(
    v2::DeleteVolumeRequest request) const {
  std::optional<std::string> name;
  if (request.has_volume()) name = request.volume().name();
  auto answer = co_await rpc_with_volume<v2::DeleteVolumeResponse>(*this, "DeleteVolume", std::move(request),
                                                                   kVolumeOf, false);
  // Forgotten whatever the outcome, so that the next call goes by name.
  if (name) evict_volume_id(*name);
  co_return answer;
}

asio::awaitable<VolumeResult<v2::CreateRefResponse>> VolumeClient::create_ref(
    v2::CreateRefRequest request) const {
  co_return co_await rpc_with_volume<v2::CreateRefResponse>(*this, "CreateRef", std::move(request), kVolumeOf,
                                                            false);
}

asio::awaitable<VolumeResult<v2::DeleteRefResponse>> VolumeClient::delete_ref(
    v2::DeleteRefRequest request) const {
  co_return co_await rpc_with_volume<v2::DeleteRefResponse>(*this, "DeleteRef", std::move(request), kVolumeOf,
                                                            false);
}

asio::awaitable<VolumeResult<v2::ListRefsResponse>> VolumeClient::list_refs(
    v2::ListRefsRequest request) const {
  co_return co_await rpc_with_volume<v2::ListRefsResponse>(*this, "ListRefs", std::move(request), kVolumeOf,
                                                           true);
}

asio::awaitable<VolumeResult<v2::ListVolumeVersionsResponse>> VolumeClient::list_volume_versions(
    v2::ListVolumeVersionsRequest request) const {
  co_return co_await rpc_with_volume<v2::ListVolumeVersionsResponse>(
      *this, "ListVolumeVersions", std::move(request), kVolumeOf, true);
}

asio::awaitable<VolumeResult<v2::ListFilesResponse>> VolumeClient::list_files(
    v2::ListFilesRequest request) const {
  co_return co_await rpc_with_volume<v2::ListFilesResponse>(*this, "ListFiles", std::move(request), kVolumeOf,
                                                            true);
}

asio::awaitable<VolumeResult<v2::GetFileResponse>> VolumeClient::get_file(
    v2::GetFileRequest request) const {
  co_return co_await rpc_with_volume<v2::GetFileResponse>(*this, "GetFile", std::move(request), kVolumeOf,
                                                          true);
}

asio::awaitable<VolumeResult<v2::GetCommitStatusResponse>> VolumeClient::get_commit_status(
    v2::GetCommitStatusRequest request) const {
  auto answer = co_await rpc_with_volume<v2::GetCommitStatusResponse>(
      *this, "GetCommitStatus", std::move(request), kVolumeOf, true);
  if (answer && answer->has_status() && answer->status().has_volume()) {
    cache_volume_id(answer->status().volume().name(), answer->status().volume().volume_id());
  }
  co_return answer;
}

}  // namespace zorbe::volume
