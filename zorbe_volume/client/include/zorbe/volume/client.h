// VolumeClient: the asynchronous client of the volume service.
//
// State: the base URL, the session, the transport, and two caches shared
// with every copy made by `clone_with_transport`:
//   - the volume-id cache (volume name -> volume id). Requests that address
//     an existing volume carry the cached id (`volume_ref`); operations whose
//     answers name a volume store it. A cached id answered with `not_found`
//     is dropped: lookups then resend once by name, changes return the error
//     (their caller's next call goes by name). No entry has an empty name or
//     id; nothing expires.
//   - the commit-author cache: set once, also with "no author", by the first
//     who-am-i lookup that finishes (see resolve_commit_author).
//
// The generic Connect call path that every service operation uses:
//
//   rpc<Response>(method, request)
//     encodes the request once, runs Session::refresh, then connect_unary,
//     and decodes a 2xx body as Response. A delivery failure that survives
//     all attempts is rewritten by rpc_transport_error.
//   connect_unary(url, body)
//     up to kRpcMaxAttempts attempts; `unavailable` answers and delivery
//     failures of attempts 1 and 2 wait 1000 ms, then 2000 ms, and retry.
//   connect_unary_once(url, body)
//     one attempt: fresh session headers, one send, and on
//     `unauthenticated` one immediate resend when the session replaced the
//     rejected token.
//   rpc_with_volume<Response>(method, request, volume_of, retry_by_name)
//     rpc, plus the stale-id recovery above.
//
// Signed object-store requests run under signed_request_with_retry (see
// signed_request.h). Downloads read GetFile's answer (inline bytes, one pack
// member, or chunks) into memory or onto the disk; download.h holds the
// contract of the disk downloads and their path and metadata rules.
//
// Log lines go to target "zorbe_volume_client"; no URL query, token or
// header value is ever logged.
//
// Thread safety: all operations are const and may run concurrently from any
// number of threads; the caches hold their locks only for one lookup or
// update, never across a suspension. The client must outlive the
// operations started on it.

#ifndef ZORBE_VOLUME_CLIENT_H_
#define ZORBE_VOLUME_CLIENT_H_

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "zorbe/platform/log.h"
#include "zorbe/platform/try.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/volume/concurrency.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/session.h"
#include "zorbe/volume/signed_request.h"
#include "zorbe/volume/transfer_config.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/upload.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

inline constexpr std::uint64_t kRpcMaxAttempts = 3;
inline constexpr std::string_view kLogTarget = "zorbe_volume_client";

// The wait after attempt `attempt` (1-based) of a Connect call:
// min(1000 << min(attempt - 1, 5), 30000) ms.
Duration rpc_retry_delay(std::uint64_t attempt);

// The retry rule of connect_unary after attempt `attempt` (1-based): an
// `unavailable` answer or a delivery failure before the last attempt waits
// rpc_retry_delay(attempt); anything else is handed back as it is.
VolumeRetryDecision rpc_retry_decision(std::uint64_t attempt, const VolumeResult<SharedBytes>& outcome);

// A kTransport error that survived every attempt, rewritten with the method
// name and request size; other kinds unchanged.
VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                      VolumeClientError error);

// "{base_url without trailing '/'}/zorbe.volume.v2.VolumeService/{method}".
std::string rpc_url(std::string_view base_url, std::string_view method);

// The `volume` field of a request, or null when it has none: the usual
// `volume_of` of rpc_with_volume.
template <class Request>
v2::VolumeRef* request_volume(Request& request) {
  return request.has_volume() ? request.mutable_volume() : nullptr;
}

// The `version` field of ListFiles and GetVolume requests from an optional
// version id and an optional ref name: exactly one given selects by it;
// both or neither give no selector. Ids keep their 64 bits unchanged.
std::optional<v2::VersionSelector> version_selector(std::optional<std::uint64_t> version_id,
                                                    std::optional<std::string> ref_name);

// "zorbe:{env_id}:agent:{user}".
std::string agent_author_urn(std::string_view env_id, std::string_view user);

// The version of a status that landed with the expected commit id: none
// for no status or a result other than committed; kDecode "committed file
// set has no version" or "committed version has an unexpected commit
// identity" for a committed status that lacks it or names another commit.
VolumeResult<std::optional<v2::VersionInfo>> committed_version(const v2::CommitStatus* status,
                                                               std::string_view expected_commit_id);

// One download: the volume as the caller named it, the file's path inside
// it, and which version to read (none lets the service choose).
struct DownloadRequest {
  std::string volume;
  std::string path;
  std::optional<v2::VersionSelector> version;
};

// Receives each verified piece of a download at its byte offset. Pieces
// arrive in any order and, for chunked content, several calls run at once:
// a writer must be safe for that.
using DownloadWriter =
    std::function<asio::awaitable<VolumeResult<void>>(std::uint64_t offset, SharedBytes bytes)>;

// What download_file learned from the GetFile answer.
struct DownloadedFile {
  std::optional<v2::FileInfo> file;
  // FileInfo.size, or 0 when the answer has no file record.
  std::uint64_t declared_size = 0;
};

using DownloadPrepare = std::function<VolumeResult<void>(const DownloadedFile&)>;

// Memory for download_into, asked for once with the declared size before
// any content arrives: exactly that many writable bytes, which stay valid
// until download_into returns, or nullopt when they cannot be had.
using DownloadAllocator = std::function<std::optional<std::span<std::uint8_t>>(std::uint64_t size)>;

// Limits of resolve_prepared_files.
struct ResolveConfig {
  UploadConfig upload;
  Duration timeout = Duration::from_millis(600000);
  Duration poll_interval = Duration::from_millis(1000);
  Duration pending_replay = Duration::from_millis(5000);
};

class VolumeClient {
 public:
  // A client on a new transport (new HTTP client, no signed-URL limit),
  // with empty caches.
  VolumeClient(std::string base_url, BearerSession session);
  VolumeClient(std::string base_url, BearerSession session, HttpTransport transport);

  // A second client on `transport`: the base URL and the session's plain
  // fields copied, the session's token, refresh lock and refresher and
  // both caches shared with this client.
  VolumeClient clone_with_transport(HttpTransport transport) const;

  const std::string& base_url() const { return base_url_; }
  const BearerSession& session() const { return session_; }
  const HttpTransport& transport() const { return transport_; }

  // ---- Volume-id cache -----------------------------------------------

  // {volume_id: the cached id or "", name: `name`}.
  v2::VolumeRef volume_ref(std::string_view name) const;
  // Stores name -> id, replacing an earlier id; ignored when either is
  // empty.
  void cache_volume_id(std::string_view name, std::string_view volume_id) const;
  void evict_volume_id(std::string_view name) const;

  // ---- Generic Connect path ------------------------------------------

  template <class Response, class Request>
  asio::awaitable<VolumeResult<Response>> rpc(std::string_view method, Request request) const {
    try {
      SharedBytes body = platform::share_bytes(protos::encode(request));
      ZORBE_CO_TRY(answer, co_await rpc_bytes(method, std::move(body)));
      co_return decode_response<Response>(**answer);
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      co_return std::unexpected(error_from_exception(std::current_exception()));
    }
  }

  // rpc for a request that addresses an existing volume. `volume_of(request)`
  // gives a pointer to the request's VolumeRef, or null. When that ref
  // carried a volume id and the answer is `not_found`, the id is evicted;
  // with `retry_by_name` a warn line is logged and the request is sent
  // once more with the id cleared, and that second outcome is returned.
  template <class Response, class Request, class VolumeOf>
  asio::awaitable<VolumeResult<Response>> rpc_with_volume(std::string_view method, Request request,
                                                          VolumeOf volume_of,
                                                          bool retry_by_name) const {
    std::optional<std::string> cached_name;
    if (const v2::VolumeRef* ref = volume_of(request); ref != nullptr && !ref->volume_id().empty()) {
      cached_name = ref->name();
    }
    VolumeResult<Response> first = co_await rpc<Response>(method, request);
    if (first || !cached_name || !first.error().is_rpc(StatusCode::kNotFound)) co_return first;
    evict_volume_id(*cached_name);
    if (!retry_by_name) co_return first;
    platform::log::warn(kLogTarget, "rpc {} not found with cached volume_id volume={}, retrying by name",
                        method, *cached_name);
    if (v2::VolumeRef* ref = volume_of(request); ref != nullptr) ref->clear_volume_id();
    co_return co_await rpc<Response>(method, std::move(request));
  }

  // Steps of rpc after encoding: session refresh, the attempts, the log
  // lines and the rewrite of a final delivery failure. Yields the 2xx body.
  asio::awaitable<VolumeResult<SharedBytes>> rpc_bytes(std::string_view method,
                                                      SharedBytes body) const;

  asio::awaitable<VolumeResult<SharedBytes>> connect_unary(std::string url, SharedBytes body) const;
  asio::awaitable<VolumeResult<SharedBytes>> connect_unary_once(const std::string& url,
                                                                const SharedBytes& body) const;

  // ---- Plain operations ------------------------------------------------
  // Each sends its request as one Connect call and returns the response
  // unchanged. Addressed by name only: create_volume, list_volumes.
  // Lookups resend by name after a stale id: get_volume, list_refs,
  // list_volume_versions, list_files, get_file, get_commit_status.
  // Changes do not: delete_volume, create_ref, delete_ref.
  // create_volume and get_volume cache the volume of their answer;
  // get_commit_status caches the volume of its status; delete_volume
  // evicts its volume's name whatever the outcome.

  asio::awaitable<VolumeResult<v2::CreateVolumeResponse>> create_volume(
      v2::CreateVolumeRequest request) const;
  asio::awaitable<VolumeResult<v2::GetVolumeResponse>> get_volume(v2::GetVolumeRequest request) const;
  asio::awaitable<VolumeResult<v2::ListVolumesResponse>> list_volumes(
      v2::ListVolumesRequest request) const;
  asio::awaitable<VolumeResult<v2::DeleteVolumeResponse>> delete_volume(
      v2::DeleteVolumeRequest request) const;
  asio::awaitable<VolumeResult<v2::CreateRefResponse>> create_ref(v2::CreateRefRequest request) const;
  asio::awaitable<VolumeResult<v2::DeleteRefResponse>> delete_ref(v2::DeleteRefRequest request) const;
  asio::awaitable<VolumeResult<v2::ListRefsResponse>> list_refs(v2::ListRefsRequest request) const;
  asio::awaitable<VolumeResult<v2::ListVolumeVersionsResponse>> list_volume_versions(
      v2::ListVolumeVersionsRequest request) const;
  asio::awaitable<VolumeResult<v2::ListFilesResponse>> list_files(v2::ListFilesRequest request) const;
  asio::awaitable<VolumeResult<v2::GetFileResponse>> get_file(v2::GetFileRequest request) const;
  // A missing status in the answer is not an error here.
  asio::awaitable<VolumeResult<v2::GetCommitStatusResponse>> get_commit_status(
      v2::GetCommitStatusRequest request) const;

  // ---- Commit author -------------------------------------------------

  // The session's configured author when set (even empty; the cache is
  // not touched); else the cached outcome; else one GET of
  // "{base_url}/v1/who-am-i" with the session's headers (one resend after
  // a 401 when the session replaced its token), whose outcome, also "no
  // author", is cached unless another call stored first. Never fails.
  asio::awaitable<std::optional<std::string>> resolve_commit_author() const;

  // ---- Signed object-store requests ----------------------------------

  // See signed_request.h. Yields the first 2xx answer.
  asio::awaitable<VolumeResult<TransportResponse>> signed_request_with_retry(
      std::string_view label, SignedRequest request, UrlRefresher refresh,
      SignedRetryPolicy policy) const;

  // ---- Uploads and commits (uploads.h holds the contract) -------------

  // One RequestUploadURLs call; a stale cached id evicts and fails.
  asio::awaitable<VolumeResult<v2::RequestUploadURLsResponse>> request_upload_urls(
      v2::VolumeRef volume, std::vector<v2::UploadedObjectReference> objects) const;
  // The first URL of a one-object RequestUploadURLs answer.
  asio::awaitable<VolumeResult<std::string>> refresh_upload_url(v2::VolumeRef volume,
                                                                v2::UploadedObjectReference object) const;

  // One CommitVersion call; the answer's status, which may be absent.
  asio::awaitable<VolumeResult<std::optional<v2::CommitStatus>>> commit_version(v2::CommitIntent intent) const;
  // The inline intent of `files` and `removes` on `volume`.
  asio::awaitable<VolumeResult<v2::CommitIntent>> build_path_intent(v2::VolumeRef volume,
                                                                    const std::vector<UploadedFile>& files,
                                                                    std::optional<std::string> ref_name,
                                                                    std::vector<v2::PathRemoveDelta> removes,
                                                                    v2::VolumeKind volume_kind) const;
  // Lands upserts and removes as one version; only a committed status
  // comes back.
  asio::awaitable<VolumeResult<v2::CommitStatus>> commit_path_deltas(
      v2::VolumeRef volume, std::vector<UploadedFile> upserts, std::vector<v2::PathRemoveDelta> removes,
      std::optional<std::string> ref_name, std::optional<std::string> commit_id,
      std::uint64_t max_commit_retries) const;
  asio::awaitable<VolumeResult<v2::CommitStatus>> remove_files(
      std::string volume, std::vector<std::pair<std::string, bool>> paths, std::uint64_t max_commit_retries,
      std::optional<std::string> ref_name) const;

  // Uploads every file and commits them once (no commit for no files).
  asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> upload_files(UploadRequest request,
                                                                           UploadConfig config) const;
  asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> upload_directory(
      std::string volume, std::filesystem::path directory, std::optional<std::string> ref_name,
      UploadConfig config) const;
  // Uploads without committing.
  asio::awaitable<VolumeResult<std::vector<UploadedFile>>> stage_files(std::string volume,
                                                                      std::vector<UploadFile> files,
                                                                      UploadConfig config) const;
  asio::awaitable<VolumeResult<std::vector<UploadedFile>>> stage_prepared_files(std::string volume,
                                                                               const PreparedFiles& prepared,
                                                                               UploadConfig config) const;
  // One batch of the upload engine: both routes at once, chunk-route
  // results first.
  asio::awaitable<VolumeResult<std::vector<UploadedFile>>> upload_batch_files(
      const v2::VolumeRef& volume, std::vector<UploadFile> files, const UploadConfig& config,
      std::shared_ptr<Throttle> throttle) const;

  // The version of a committed file set, creating, uploading and committing
  // it when needed (uploads.h).
  asio::awaitable<VolumeResult<v2::VersionInfo>> resolve_prepared_files(std::string volume,
                                                                        v2::VolumeKind volume_kind,
                                                                        const PreparedFiles& prepared,
                                                                        ResolveConfig config) const;

  // ---- Downloads -----------------------------------------------------

  // GetFile, then the content to `writer`: inline bytes at offset 0, a pack
  // member (one ranged GET) at offset 0, or every chunk at its offset
  // (up to max(chunk_concurrency, 1) at once, first failure in chunk order
  // ends it). Object reads check length and hash and refresh their URL
  // through GetFile pinned to the answered version. Logs "download start"
  // and, on success, "download complete" at info.
  //
  // `prepare`, when given, is called once with what the answer declared,
  // before any piece reaches the writer; its error ends the download.
  asio::awaitable<VolumeResult<DownloadedFile>> download_file(DownloadRequest request,
                                                              DownloadConfig config,
                                                              DownloadWriter writer,
                                                              DownloadPrepare prepare = {}) const;

  // The whole file in memory, exactly FileInfo.size bytes long (zero bytes
  // where no content landed, content beyond it dropped). The buffer is
  // allocated once at the declared size; a size that cannot be allocated
  // is a kTransport error.
  asio::awaitable<VolumeResult<SharedBytes>> download_bytes(DownloadRequest request,
                                                            DownloadConfig config) const;
  // download_bytes into memory the caller allocates once the size is
  // known, so that the result needs no copy: on success every byte of it
  // has been written (zero where no content landed) and the declared size
  // is returned. Memory that cannot be allocated is the kTransport error of
  // download_bytes. Nothing writes to the memory once the call has
  // returned, also after a failure, which leaves its contents unspecified.
  asio::awaitable<VolumeResult<std::uint64_t>> download_into(DownloadRequest request, DownloadConfig config,
                                                             DownloadAllocator allocate) const;

  // Member and chunk reads (used by download_file).
  asio::awaitable<VolumeResult<SharedBytes>> download_packed(const v2::GetFileRequest& pinned,
                                                             const v2::SignedPackEntryRef& entry,
                                                             std::string expected_hash,
                                                             DownloadConfig config) const;
  asio::awaitable<VolumeResult<void>> stream_chunks_to_writer(const v2::GetFileRequest& pinned,
                                                              std::vector<v2::SignedChunkRef> chunks,
                                                              DownloadConfig config,
                                                              DownloadWriter writer) const;
  asio::awaitable<VolumeResult<std::string>> refresh_packed_url(v2::GetFileRequest pinned) const;
  asio::awaitable<VolumeResult<std::string>> refresh_chunk_url(v2::GetFileRequest pinned,
                                                               v2::SignedChunkRef chunk) const;

  // Downloads onto the local disk (download.h holds the contract).
  asio::awaitable<VolumeResult<void>> download_to_file(std::string volume, std::string path,
                                                       std::filesystem::path local_path,
                                                       std::optional<v2::VersionSelector> version,
                                                       DownloadConfig config) const;
  asio::awaitable<VolumeResult<void>> download_to_directory(std::string volume,
                                                            std::filesystem::path local_dir,
                                                            std::optional<v2::VersionSelector> version,
                                                            DownloadConfig config) const;
  // Every entry of a recursive listing of the whole volume, page by page,
  // in the order received.
  asio::awaitable<VolumeResult<std::vector<v2::FileInfo>>> list_files_recursive(
      std::string volume, std::optional<v2::VersionSelector> version) const;

 protected:
  struct VolumeIdCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> ids;
  };
  struct AuthorCache {
    std::mutex mutex;
    // Outer: whether a lookup has stored its outcome; inner: the author.
    std::optional<std::optional<std::string>> value;
  };

  asio::awaitable<std::optional<std::string>> who_am_i() const;

  std::string base_url_;
  BearerSession session_;
  HttpTransport transport_;
  std::shared_ptr<AuthorCache> author_cache_;
  std::shared_ptr<VolumeIdCache> volume_ids_;
};

// The GetFile request pinned to the answered version (its selector
// replaced by the version id); kTransport "GetFile returned chunked content
// without a version" when the answer has none.
VolumeResult<v2::GetFileRequest> pinned_file_request(v2::GetFileRequest request,
                                                     const v2::VersionInfo* version);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_H_
