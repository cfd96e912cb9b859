// VolumeClient: the asynchronous client of the volume service, and the one
// door to it. Everything a caller needs is declared here with its contract;
// how the work is done lives in the client's three layers under src/
// (transport, content, operations).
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
//     who-am-i lookup that finishes (see "Uploads and commits" below).
//
// Every service operation is one Connect call: the session is refreshed
// first, `unavailable` answers and delivery failures are tried again up to
// three attempts in all (waiting 1000 ms, then 2000 ms), and an
// `unauthenticated` answer is resent once at once when the session replaced
// the rejected token. A delivery failure that survives every attempt names
// the method and the request size. Object-store reads and writes go through
// signed URLs, retried, refreshed and throttled by the client itself.
//
// Every failure is a VolumeClientError; local file failures are kTransport
// with the operating system's text.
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
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/platform/duration.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/session.h"
#include "zorbe/volume/transfer_config.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/upload_files.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

using platform::Duration;

// The client's own parts (src/transport/channel.h, src/operations/author.h).
struct Channel;
class CommitAuthor;

// The `version` field of ListFiles and GetVolume requests from an optional
// version id and an optional ref name: exactly one given selects by it;
// both or neither give no selector. Ids keep their 64 bits unchanged.
std::optional<v2::VersionSelector> version_selector(std::optional<std::uint64_t> version_id,
                                                    std::optional<std::string> ref_name);

// One removal per (path, recursive) pair, in order.
std::vector<v2::PathRemoveDelta> path_remove_deltas(std::vector<std::pair<std::string, bool>> paths);

// The volume path as a path relative to the download directory: '/'
// separates, empty and '.' components are dropped, a backslash is an
// ordinary character. A leading '/', any '..' component or a NUL byte fails
// with kTransport "volume path escapes download directory: {path}". The
// empty path gives the empty relative path (the directory itself).
VolumeResult<std::filesystem::path> safe_relative_path(std::string_view volume_path);

// One download: the volume as the caller named it, the file's path inside
// it, and which version to read (none lets the service choose).
struct DownloadRequest {
  std::string volume;
  std::string path;
  std::optional<v2::VersionSelector> version;
};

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

  const HttpTransport& transport() const;

  // {volume_id: the id the volume-id cache holds for `name`, or "", name:
  // `name`}.
  v2::VolumeRef volume_ref(std::string_view name) const;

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

  // ---- Uploads and commits --------------------------------------------
  //
  // An upload resolves the volume reference once, then runs its files
  // through batches of max(batch_size, 1). In each batch the non-empty
  // files an empty data pack could take under max_pack_bytes are packed
  // together into data packs, every other file is cut into chunks
  // (chunk_size); both routes run at once, storing each object that the
  // store does not hold yet with one signed PUT, under the operation's
  // shared rate-limit throttle, and the first of them to fail fails the
  // batch with its error, the other abandoned. A chunk_size or max_pack_bytes above
  // kMaxObjectBytes fails the batch with kRpc invalid_argument.
  //
  // Only after every batch succeeded does upload_files commit, once, through
  // commit_path_deltas: fewer than 10000 path changes go inline in the
  // intent, more are stored first as one change-list object. The commit is
  // resent at once while the service answers RebaseRequired, at most
  // max(max_commit_retries, 1) times. A failure anywhere before the commit
  // leaves stored objects in the store and commits nothing.
  //
  // The memory an upload holds at its peak, and what bounds it (chunk_size,
  // max_pack_bytes, file_concurrency, chunk_concurrency), is written down
  // in src/memory.md.
  //
  // A commit's author is the session's configured author when set (even
  // empty; the cache is not touched); else the cached outcome; else one GET
  // of "{base_url}/v1/who-am-i" with the session's headers (one resend
  // after a 401 when the session replaced its token) names
  // "zorbe:{env_id}:agent:{user}", and its outcome, also "no author", is
  // cached unless another call stored first. The lookup never fails a
  // commit.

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

  // The version of a committed file set, creating, uploading and committing
  // it when needed. Polls GetCommitStatus for the prepared commit id until
  // it lands: creates the volume when needed, stages the files once, builds
  // the intent once and resends it on RebaseRequired or after a pending
  // commit stayed pending for `pending_replay`. Delivery failures and
  // `unavailable` / `deadline_exceeded` answers are retried until the
  // deadline; a local file that can no longer be read is final.
  asio::awaitable<VolumeResult<v2::VersionInfo>> resolve_prepared_files(std::string volume,
                                                                        v2::VolumeKind volume_kind,
                                                                        const PreparedFiles& prepared,
                                                                        ResolveConfig config) const;

  // ---- Downloads -----------------------------------------------------
  //
  // Every download starts with one GetFile and reads its content: inline
  // bytes, one pack member (one ranged GET) or every chunk at its offset
  // (up to max(chunk_concurrency, 1) at once, first failure in chunk order
  // ends it). Object reads check length and hash and refresh their URL
  // through GetFile pinned to the answered version. Logs "download start"
  // and, on success, "download complete" at info.
  //
  // The memory a download holds (the bodies of its requests in flight, and
  // for download_bytes the result) is written down in src/memory.md.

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

  // Creates the missing parent directories, then downloads into a new
  // temporary file beside `local_path` (exclusive create; mode 0600 when it
  // replaces a file, else the mode a new file gets): every piece is written
  // at its offset by a positional write on the runtime's blocking pool (a
  // file whose content comes in one piece of at most 128 KiB is written and
  // finished on the download's own thread, cheaper than the hand-over),
  // pieces beyond the declared size are dropped and the file is cut or
  // zero-extended to exactly FileInfo.size. The file's mode and
  // modification time are applied through the open handle (so a mode
  // without owner-read still gets its time), and only then is the
  // temporary file renamed over `local_path`. Without a mode the file keeps
  // the mode of the file it replaces, or 0666 less the umask when new. On
  // any failure the temporary file is removed after every queued write has
  // ended: an existing local file is left unchanged. A `local_path` that is
  // a directory fails before anything is sent. A link at `local_path` is
  // replaced by the file, never written through. Local failures read
  // "{strerror} (os error {errno})".
  asio::awaitable<VolumeResult<void>> download_to_file(std::string volume, std::string path,
                                                       std::filesystem::path local_path,
                                                       std::optional<v2::VersionSelector> version,
                                                       DownloadConfig config) const;

  // Lists the whole volume (every page; a page that hands back the cursor it
  // was given fails instead of looping), maps each volume path below
  // `local_dir` with safe_relative_path, and works on at most four entries
  // at a time in listing order (first failure in that order ends it):
  // regular files (kind 1) as download_to_file does, directories (kind 2)
  // created; other kinds skipped. Directory modes and times are applied in
  // a final pass after every entry succeeded, deepest first, so a read-only
  // directory never blocks its own children and writing children never
  // moves its time. An empty volume creates nothing, not even `local_dir`.
  // A directory listed at the volume's root, or at a link in the tree that
  // leads back to `local_dir`, names `local_dir` itself, which stays the
  // caller's: neither made nor given a mode or time.
  // `local_dir` is made and opened once, by the first entry that needs it,
  // and is followed if it is a link; everything below it (directories made,
  // parents walked, temporary files, renames, modes and times) resolves
  // beneath what it opened to. A link already in the tree is followed while
  // it stays beneath; one that leads out (an absolute link always does)
  // fails its entry with "volume path escapes download directory: {path}"
  // and nothing outside is created or changed. Downloads may run
  // concurrently; they share nothing but the client.
  asio::awaitable<VolumeResult<void>> download_to_directory(std::string volume,
                                                            std::filesystem::path local_dir,
                                                            std::optional<v2::VersionSelector> version,
                                                            DownloadConfig config) const;

 private:
  // The client's own layers (src/) reach its parts through these: the
  // channel (base URL, session, transport, volume-id cache) that the
  // Connect call path takes, and the commit-author cache.
  friend const Channel& channel_of(const VolumeClient& client);
  friend CommitAuthor& commit_author_of(const VolumeClient& client);

  std::shared_ptr<const Channel> channel_;
  std::shared_ptr<CommitAuthor> commit_author_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_H_
