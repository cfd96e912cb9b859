// The methods of `VolumeNativeClient`, grouped by kind: volumes and
// listings, uploads and commits, prepared files, downloads; the method table
// at the end gives their Python order. Each follows the call model of client.h: arguments in signature order
// under the interpreter lock, one VolumeClient operation without it, the
// result converted under it again.
#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "volume/client.h"
#include "volume/config.h"
#include "volume/dicts.h"
#include "volume/handles.h"
#include "volume/sources.h"
#include "zorbe/protos/codec.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/gil.h"
#include "zorbe/python/guard.h"

namespace zorbe::volume::py {
namespace {

using python::BoundArgs;
using python::none_default;
using python::Param;
using python::Ref;
using python::required;
using python::Result;
using python::Signature;
using python::value_default;

constexpr const char kClassName[] = "VolumeNativeClient";

using Body = Result<Ref> (*)(const BoundArgs&, const PyVolumeNativeClient&);

// Binds the call, takes shared access to `self` for the whole call (also
// while the lock is released), then runs the method's body.
PyObject* call_method(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames, Body body) {
  // Everything inside reports failure as a `Result`: ZORBE_PY_TRY and ZORBE_PY_CHECK leave the
  // lambda at the first error, and `guard` is the one place that turns the outcome into what
  // CPython expects, a new reference or null with an exception set. The bodies in this file
  // therefore return their errors and do not raise them themselves.
  return python::guard([&]() -> Result<Ref> {
    // Binding comes before the access to `self`, so a wrong argument list is reported first, even
    // when the client object cannot be shared at that moment.
    ZORBE_PY_TRY(BoundArgs bound, python::bind(signature, args, static_cast<std::size_t>(nargsf), kwnames));
    // `client` lives until the body has returned. The body works on a reference into it, and the
    // operations run on the `VolumeClient` that it keeps alive.
    ZORBE_PY_TRY(python::Shared<PyVolumeNativeClient> client, volume_client_class().shared(self));
    return body(bound, *client);
  });
}

// Moves each element out of `items`, so the response field is spent afterwards and must not be
// read again. The order is kept, and an empty field gives an empty list, not None. The first
// element that fails to convert ends the call with its error, and the partly built list is
// released on the way out.
Result<Ref> repeated_to_list(auto& items, auto convert) {
  ZORBE_PY_TRY(Ref list, python::new_list());
  for (auto& item : items) {
    ZORBE_PY_TRY(Ref converted, convert(std::move(item)));
    ZORBE_PY_CHECK(python::list_append(list.get(), converted));
  }
  return list;
}

// ---- volumes, refs, versions, listings ----

constexpr Param kCreateVolumeParams[] = {required("name"), none_default("volume_type")};
// The parameter array fixes the positional order seen from Python, while the body finds its values
// by name through `arg`. Reordering the array thus changes what positional callers pass without
// touching the body; renaming a parameter needs both places changed.
constexpr Signature kCreateVolume{kClassName, "create_volume", kCreateVolumeParams};

// The listing and ref methods below follow the same steps: convert all arguments, fill a request,
// run one client operation, build the result. The conversions stand first because they read Python
// objects, which is no longer possible once `run_operation` has released the lock.
Result<Ref> create_volume_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string name, bound.required(kCreateVolume.arg("name"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::string> volume_type, bound.optional(kCreateVolume.arg("volume_type"), python::to_string));
  // An omitted type reaches `parse_volume_kind` as an empty optional, so the default is settled
  // there and not here. A text it refuses ends the call before any request is sent.
  ZORBE_PY_TRY(std::int32_t kind, parse_volume_kind(volume_type));
  pb::CreateVolumeRequest request;
  request.set_name(std::move(name));
  request.set_volume_type(static_cast<pb::VolumeKind>(kind));
  // The lambda moves the captured request into the call, so it is good for one run only. It may
  // capture by reference because the locals of this body stay in place until `run_operation` has
  // given its result back.
  ZORBE_PY_TRY(pb::CreateVolumeResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->create_volume(std::move(request)); }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  // A response without a volume gives a dict without the key, not one holding None, so
  // `result["volume"]` can raise KeyError where `result.get("volume")` gives None.
  if (response.has_volume()) {
    ZORBE_PY_TRY(Ref volume, volume_info_to_dict(std::move(*response.mutable_volume())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "volume", volume));
  }
  return dict;
}

constexpr Param kGetVolumeParams[] = {required("name"), none_default("version_id"), none_default("ref_name")};
constexpr Signature kGetVolume{kClassName, "get_volume", kGetVolumeParams};

// Returns a dict of up to two keys: `volume` and `version` are added independently, each only if
// the response carries that part.
Result<Ref> get_volume_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string name, bound.required(kGetVolume.arg("name"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::uint64_t> version_id, bound.optional(kGetVolume.arg("version_id"), python::to_u64));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kGetVolume.arg("ref_name"), python::to_string));
  pb::GetVolumeRequest request;
  *request.mutable_volume() = self.client->volume_ref(name);
  // The field is touched only when a selector comes back. `mutable_version()` marks it as present
  // just by being called, so calling it first and assigning later would send an empty selector in
  // place of none.
  if (auto selector = version_selector(version_id, std::move(ref_name))) *request.mutable_version() = std::move(*selector);
  ZORBE_PY_TRY(pb::GetVolumeResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->get_volume(std::move(request)); }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  if (response.has_volume()) {
    ZORBE_PY_TRY(Ref volume, volume_info_to_dict(std::move(*response.mutable_volume())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "volume", volume));
  }
  if (response.has_version()) {
    ZORBE_PY_TRY(Ref version, version_info_to_dict(std::move(*response.mutable_version())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "version", version));
  }
  return dict;
}

constexpr Param kListVolumesParams[] = {none_default("limit"), none_default("cursor"), none_default("name_prefix"),
                                        none_default("volume_kind")};
constexpr Signature kListVolumes{kClassName, "list_volumes", kListVolumesParams};

// Returns one page as `volumes` and `next_cursor`; the caller passes that cursor back in to get
// the following page. No loop over the pages runs here.
Result<Ref> list_volumes_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::optional<std::int32_t> limit, bound.optional(kListVolumes.arg("limit"), python::to_i32));
  ZORBE_PY_TRY(std::optional<std::string> cursor, bound.optional(kListVolumes.arg("cursor"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::string> name_prefix, bound.optional(kListVolumes.arg("name_prefix"), python::to_string));
  // An integer here, whereas `create_volume` takes the kind as text and sends it through
  // `parse_volume_kind`.
  ZORBE_PY_TRY(std::optional<std::int32_t> volume_kind, bound.optional(kListVolumes.arg("volume_kind"), python::to_i32));
  pb::ListVolumesRequest request;
  // None and 0 make the same request, since both set the limit to 0; the same goes for None and
  // the empty text with the cursor and the prefix. The kind is handled differently and stays unset
  // when it is not given.
  request.set_limit(limit.value_or(0));
  request.set_cursor(std::move(cursor).value_or(std::string()));
  request.set_name_prefix(std::move(name_prefix).value_or(std::string()));
  if (volume_kind) request.set_volume_kind(static_cast<pb::VolumeKind>(*volume_kind));
  ZORBE_PY_TRY(pb::ListVolumesResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->list_volumes(std::move(request)); }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  // The response belongs to this body alone, so its elements can be moved out; `next_cursor` is a
  // different field and can still be read afterwards.
  ZORBE_PY_TRY(Ref volumes, repeated_to_list(*response.mutable_volumes(), listed_volume_to_dict));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "volumes", volumes));
  ZORBE_PY_TRY(Ref cursor_text, python::new_str(response.next_cursor()));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "next_cursor", cursor_text));
  return dict;
}

constexpr Param kNameParams[] = {required("name")};
constexpr Signature kDeleteVolume{kClassName, "delete_volume", kNameParams};

// ZORBE_PY_CHECK looks only at success or failure: whatever the response holds is dropped and
// Python gets None.
Result<Ref> delete_volume_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string name, bound.required(kDeleteVolume.arg("name"), python::to_string));
  pb::DeleteVolumeRequest request;
  *request.mutable_volume() = self.client->volume_ref(name);
  ZORBE_PY_CHECK(
      run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->delete_volume(std::move(request)); }));
  return python::none();
}

constexpr Param kListVersionsParams[] = {required("name"), none_default("limit"), none_default("cursor"),
                                         none_default("ref_name")};
constexpr Signature kListVersions{kClassName, "list_volume_versions", kListVersionsParams};

// Puts `ref_name` straight into the request and not through `version_selector`: there is no
// `version_id` parameter to combine it with. Paging works as in `list_volumes`.
Result<Ref> list_volume_versions_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string name, bound.required(kListVersions.arg("name"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::int32_t> limit, bound.optional(kListVersions.arg("limit"), python::to_i32));
  ZORBE_PY_TRY(std::optional<std::string> cursor, bound.optional(kListVersions.arg("cursor"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kListVersions.arg("ref_name"), python::to_string));
  pb::ListVolumeVersionsRequest request;
  *request.mutable_volume() = self.client->volume_ref(name);
  request.set_limit(limit.value_or(0));
  request.set_cursor(std::move(cursor).value_or(std::string()));
  // Left unset when omitted, in contrast to the limit and the cursor above, which are then sent as
  // 0 and as empty text.
  if (ref_name) request.set_ref_name(std::move(*ref_name));
  ZORBE_PY_TRY(pb::ListVolumeVersionsResponse response, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return c->list_volume_versions(std::move(request));
               }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  // `version_info_to_dict` also serves `get_volume`, `list_files` and `resolve_prepared_files`, so
  // a change to the shape of that dict shows in all four methods.
  ZORBE_PY_TRY(Ref versions, repeated_to_list(*response.mutable_versions(), version_info_to_dict));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "versions", versions));
  ZORBE_PY_TRY(Ref cursor_text, python::new_str(response.next_cursor()));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "next_cursor", cursor_text));
  return dict;
}

constexpr Param kListFilesParams[] = {required("volume"),     none_default("path"),  none_default("version_id"),
                                      none_default("ref_name"), none_default("limit"), none_default("cursor")};
constexpr Signature kListFiles{kClassName, "list_files", kListFilesParams};

// Combines the two patterns above: one page with a cursor as in `list_volumes`, and a version
// chosen by id or ref name as in `get_volume`. An omitted `path` is sent as empty text.
Result<Ref> list_files_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kListFiles.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::string> path, bound.optional(kListFiles.arg("path"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::uint64_t> version_id, bound.optional(kListFiles.arg("version_id"), python::to_u64));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kListFiles.arg("ref_name"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::int32_t> limit, bound.optional(kListFiles.arg("limit"), python::to_i32));
  ZORBE_PY_TRY(std::optional<std::string> cursor, bound.optional(kListFiles.arg("cursor"), python::to_string));
  pb::ListFilesRequest request;
  *request.mutable_volume() = self.client->volume_ref(volume);
  request.set_path(std::move(path).value_or(std::string()));
  // Fixed, as the Python signature has no parameter for it. A caller who wants a whole tree has to
  // call again for the directories found.
  request.set_recursive(false);
  request.set_limit(limit.value_or(0));
  request.set_cursor(std::move(cursor).value_or(std::string()));
  if (auto selector = version_selector(version_id, std::move(ref_name))) *request.mutable_version() = std::move(*selector);
  ZORBE_PY_TRY(pb::ListFilesResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->list_files(std::move(request)); }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  ZORBE_PY_TRY(Ref files, repeated_to_list(*response.mutable_files(), file_info_to_dict));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "files", files));
  ZORBE_PY_TRY(Ref cursor_text, python::new_str(response.next_cursor()));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "next_cursor", cursor_text));
  // Added only when the response names a version; `files` and `next_cursor` are there in every
  // successful result, even for an empty page.
  if (response.has_version()) {
    ZORBE_PY_TRY(Ref version, version_info_to_dict(std::move(*response.mutable_version())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "version", version));
  }
  return dict;
}

constexpr Param kCreateRefParams[] = {required("volume"), required("name"), required("from_version_id")};
constexpr Signature kCreateRef{kClassName, "create_ref", kCreateRefParams};

// All three arguments are required: there is no default for the starting version, so the caller
// has to look one up first, for instance with `list_volume_versions`.
Result<Ref> create_ref_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kCreateRef.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string name, bound.required(kCreateRef.arg("name"), python::to_string));
  ZORBE_PY_TRY(std::uint64_t from_version_id, bound.required(kCreateRef.arg("from_version_id"), python::to_u64));
  pb::CreateRefRequest request;
  *request.mutable_volume() = self.client->volume_ref(volume);
  request.set_name(std::move(name));
  request.set_from_version_id(from_version_id);
  ZORBE_PY_TRY(pb::CreateRefResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->create_ref(std::move(request)); }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  if (response.has_ref()) {
    ZORBE_PY_TRY(Ref ref, ref_info_to_dict(std::move(*response.mutable_ref())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "ref", ref));
  }
  return dict;
}

constexpr Param kVolumeParams[] = {required("volume")};
constexpr Signature kListRefs{kClassName, "list_refs", kVolumeParams};

// Returns a bare list, unlike the volume, version and file listings with their dict and
// `next_cursor`. There is no limit or cursor to pass in, so one call gives everything the response
// holds.
Result<Ref> list_refs_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kListRefs.arg("volume"), python::to_string));
  pb::ListRefsRequest request;
  *request.mutable_volume() = self.client->volume_ref(volume);
  ZORBE_PY_TRY(pb::ListRefsResponse response,
               run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->list_refs(std::move(request)); }));
  return repeated_to_list(*response.mutable_refs(), ref_info_to_dict);
}

constexpr Param kDeleteRefParams[] = {required("volume"), required("name")};
constexpr Signature kDeleteRef{kClassName, "delete_ref", kDeleteRefParams};

// Reports success only, like `delete_volume`: the response is dropped, and a failure arrives as an
// exception.
Result<Ref> delete_ref_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kDeleteRef.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string name, bound.required(kDeleteRef.arg("name"), python::to_string));
  pb::DeleteRefRequest request;
  *request.mutable_volume() = self.client->volume_ref(volume);
  request.set_name(std::move(name));
  ZORBE_PY_CHECK(
      run_operation(self, [&](std::shared_ptr<const VolumeClient> c) { return c->delete_ref(std::move(request)); }));
  return python::none();
}

constexpr Param kCommitStatusParams[] = {required("volume"), required("commit_id")};
constexpr Signature kCommitStatus{kClassName, "get_commit_status", kCommitStatusParams};

// Wraps the status under a `status` key, which is missing when the response has none.
// `commit_staged` and `remove_files` use the same converter but return its dict unwrapped.
Result<Ref> get_commit_status_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kCommitStatus.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string commit_id, bound.required(kCommitStatus.arg("commit_id"), python::to_string));
  pb::GetCommitStatusRequest request;
  *request.mutable_volume() = self.client->volume_ref(volume);
  request.set_commit_id(std::move(commit_id));
  ZORBE_PY_TRY(pb::GetCommitStatusResponse response, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return c->get_commit_status(std::move(request));
               }));
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  if (response.has_status()) {
    ZORBE_PY_TRY(Ref status, commit_status_to_dict(std::move(*response.mutable_status())));
    ZORBE_PY_CHECK(python::dict_set(dict.get(), "status", status));
  }
  return dict;
}

// ---- uploads, staging and commits ----

// The `config` parameter of the upload methods: checked to be None or a
// dict while converting the arguments, read strictly afterwards.
Result<std::optional<PyObject*>> config_dict_arg(const BoundArgs& bound, python::Arg config_arg) {
  // Yields a plain pointer on which no reference is taken, so the config parser has to read it
  // while the call's arguments are alive and the lock is held. Callers turn "not given" into null
  // with `value_or(nullptr)`.
  return bound.optional(config_arg, to_config_dict);
}

// While the returned access lives, `extend`, which needs the handle exclusively, cannot change it.
// The bodies keep it in a local up to their end, so this holds during the operation too, when
// other Python threads can run.
Result<python::Shared<PyStagedFiles>> staged_arg(const BoundArgs& bound, python::Arg arg) {
  return bound.required(arg, [](PyObject* o) { return staged_files_class().shared(o); });
}

// A sequence of (path, recursive) pairs.
Result<std::vector<std::pair<std::string, bool>>> to_remove_pairs(PyObject* object) {
  // For example `[("logs", True), ("a.txt", False)]` gives the pairs {"logs", true} and {"a.txt",
  // false}. An item that cannot be converted fails the whole argument.
  return python::to_vec(object, [](PyObject* item) { return python::to_pair(item, python::to_string, python::to_bool); });
}

// The operations below take their inputs by value, so that everything they
// use lives in the coroutine frame while the interpreter lock is released.

asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> upload_files_op(std::shared_ptr<const VolumeClient> c,
                                                                            UploadRequest request,
                                                                            UploadConfig config) {
  // The upload is awaited inside this frame and not just handed back, so `c` and `config` stay
  // alive until it has finished.
  co_return co_await c->upload_files(std::move(request), config);
}

// Receives the directory as text that was taken from Python beforehand. No Python object is
// involved from here on, so the tree can be walked without the lock.
asio::awaitable<VolumeResult<std::vector<v2::CommitStatus>>> upload_directory_op(
    std::shared_ptr<const VolumeClient> c, std::string volume, std::string directory,
    std::optional<std::string> ref_name, UploadConfig config) {
  co_return co_await c->upload_directory(std::move(volume), std::filesystem::path(std::move(directory)),
                                         std::move(ref_name), config);
}

asio::awaitable<VolumeResult<std::vector<UploadedFile>>> stage_op(std::shared_ptr<const VolumeClient> c,
                                                                 std::string volume, LocalUploadSource source,
                                                                 UploadConfig config) {
  // `into_files` uses up the source, hence the move. It is awaited inside the operation, so
  // whatever it has to read is read without the interpreter lock. An error ends the coroutine
  // here, before anything is uploaded.
  auto files = co_await std::move(source).into_files();
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return co_await c->stage_files(std::move(volume), std::move(*files), config);
}

// For a list that is complete already: `stage_remote` parses its sources under the lock, so there
// is no `into_files` step to await as in `stage_op`.
asio::awaitable<VolumeResult<std::vector<UploadedFile>>> stage_files_op(std::shared_ptr<const VolumeClient> c,
                                                                       std::string volume,
                                                                       std::vector<UploadFile> files,
                                                                       UploadConfig config) {
  co_return co_await c->stage_files(std::move(volume), std::move(files), config);
}

// `files` is passed on without a move; the vector stays in this frame, which outlives the awaited
// call. The volume, the ref name and the removals are handed over.
asio::awaitable<VolumeResult<v2::CommitIntent>> staged_intent_op(std::shared_ptr<const VolumeClient> c,
                                                                v2::VolumeRef volume, std::vector<UploadedFile> files,
                                                                std::optional<std::string> ref_name,
                                                                std::vector<v2::PathRemoveDelta> removes,
                                                                v2::VolumeKind kind) {
  co_return co_await c->build_path_intent(std::move(volume), files, std::move(ref_name), std::move(removes), kind);
}

// `commit_id` and `ref_name` stand in a different order here than in the call to
// `commit_path_deltas`. Both are optional strings, so swapping them by mistake would compile and
// then use the id as the ref and the ref as the id.
asio::awaitable<VolumeResult<v2::CommitStatus>> commit_staged_op(std::shared_ptr<const VolumeClient> c,
                                                                v2::VolumeRef volume, std::vector<UploadedFile> files,
                                                                std::optional<std::string> commit_id,
                                                                std::uint64_t max_commit_retries,
                                                                std::optional<std::string> ref_name) {
  // Nothing from Python goes into the empty third argument. `commit_staged` has no parameter for
  // removals; those enter through `remove_files` and through the `removes` of `staged_intent`.
  co_return co_await c->commit_path_deltas(std::move(volume), std::move(files), {}, std::move(ref_name),
                                           std::move(commit_id), max_commit_retries);
}

// Takes the volume by its name, whereas `commit_staged_op` gets a finished `VolumeRef` that its
// body has built.
asio::awaitable<VolumeResult<v2::CommitStatus>> remove_files_op(std::shared_ptr<const VolumeClient> c,
                                                               std::string volume,
                                                               std::vector<std::pair<std::string, bool>> paths,
                                                               std::uint64_t max_commit_retries,
                                                               std::optional<std::string> ref_name) {
  co_return co_await c->remove_files(std::move(volume), std::move(paths), max_commit_retries, std::move(ref_name));
}

constexpr Param kUploadParams[] = {required("volume"), required("source"), none_default("config"),
                                   none_default("ref_name")};
constexpr Signature kUpload{kClassName, "upload", kUploadParams};

// Uploads and commits in one call, by one of two routes that differ in when the source is read.
// Both end in the same list of statuses; it is a list even for a single commit, because the
// operations return a vector.
Result<Ref> upload_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kUpload.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::optional<PyObject*> config_dict, config_dict_arg(bound, kUpload.arg("config")));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kUpload.arg("ref_name"), python::to_string));
  // The type of the dict has been checked by now, but its content is read only here, after
  // `ref_name`. If both `ref_name` and an entry of the dict are wrong, the error about `ref_name`
  // is the one raised. The source comes last, so a refused config costs no work on the files.
  ZORBE_PY_TRY(UploadConfig config, parse_upload_config(config_dict.value_or(nullptr)));
  // A path-like source is a directory, walked inside the operation; any
  // other source is read as tuples now, under the lock.
  PyObject* source = bound[kUpload.arg("source")];
  // An empty optional means that the source is not a path and selects the list route; an error in
  // the conversion itself ends the call.
  ZORBE_PY_TRY(std::optional<std::string> directory, path_like(source));
  std::vector<v2::CommitStatus> statuses;
  if (directory) {
    // The lambda is not a coroutine. It only moves the captured locals into the parameters of
    // `upload_directory_op`, whose frame then owns them.
    ZORBE_PY_TRY(statuses, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                   return upload_directory_op(std::move(c), std::move(volume), std::move(*directory),
                                              std::move(ref_name), config);
                 }));
  } else {
    // Has to be finished before `run_operation`: the list and its tuples are Python objects and
    // cannot be read without the lock. Only the resulting `UploadFile` values go into the
    // operation.
    ZORBE_PY_TRY(std::vector<UploadFile> files, parse_upload_files(source));
    UploadRequest request{std::move(volume), std::move(files), std::move(ref_name)};
    ZORBE_PY_TRY(statuses, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                   return upload_files_op(std::move(c), std::move(request), config);
                 }));
  }
  return commit_statuses_to_pylist(std::move(statuses));
}

constexpr Param kStagedIntentParams[] = {required("volume"), required("staged"), none_default("ref_name"),
                                         none_default("removes"), none_default("volume_type")};
constexpr Signature kStagedIntent{kClassName, "staged_intent", kStagedIntentParams};

// Builds a commit but does not land it: the outcome of `build_path_intent` goes back to Python as
// encoded bytes. Use `commit_staged` to commit the same handle directly.
Result<Ref> staged_intent_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kStagedIntent.arg("volume"), python::to_string));
  ZORBE_PY_TRY(python::Shared<PyStagedFiles> staged, staged_arg(bound, kStagedIntent.arg("staged")));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kStagedIntent.arg("ref_name"), python::to_string));
  ZORBE_PY_TRY(auto removes, bound.optional(kStagedIntent.arg("removes"), to_remove_pairs));
  ZORBE_PY_TRY(std::optional<std::string> volume_type,
               bound.optional(kStagedIntent.arg("volume_type"), python::to_string));
  // Copied because the operation moves its input. The handle keeps its records and can serve
  // another intent or a commit afterwards.
  std::vector<UploadedFile> files = staged->files;
  // Read after all conversions, so a wrong type in any argument is reported before an unknown
  // volume type.
  ZORBE_PY_TRY(std::int32_t kind, parse_volume_kind(volume_type));
  v2::VolumeRef ref = self.client->volume_ref(volume);
  ZORBE_PY_TRY(v2::CommitIntent intent, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 // Omitted `removes` turn into an empty vector, so None and an empty sequence lead
                 // to the same intent.
                 return staged_intent_op(std::move(c), std::move(ref), std::move(files), std::move(ref_name),
                                         path_remove_deltas(std::move(removes).value_or(
                                             std::vector<std::pair<std::string, bool>>())),
                                         static_cast<v2::VolumeKind>(kind));
               }));
  // `encoded` has to stay in scope for the next statement, since the span only points into it and
  // owns nothing.
  platform::Bytes encoded = protos::encode(intent);
  return python::new_bytes(std::span<const std::uint8_t>(encoded.data(), encoded.size()));
}

constexpr Param kStageParams[] = {required("volume"), required("source"), none_default("config")};
constexpr Signature kStage{kClassName, "stage", kStageParams};

// Does what `upload` does short of the commit. The source is parsed under the lock, `stage_op`
// resolves and uploads it without the lock, and the records come back in a new handle. If the
// operation fails, no handle is made and Python sees only the error.
Result<Ref> stage_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kStage.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::optional<PyObject*> config_dict, config_dict_arg(bound, kStage.arg("config")));
  ZORBE_PY_TRY(UploadConfig config, parse_upload_config(config_dict.value_or(nullptr)));
  // Parsed after the config, so a refused config is reported before the source is looked at. The
  // result is moved into the operation and no longer needs the lock.
  ZORBE_PY_TRY(LocalUploadSource source, parse_local_upload_source(bound[kStage.arg("source")]));
  ZORBE_PY_TRY(std::vector<UploadedFile> staged, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return stage_op(std::move(c), std::move(volume), std::move(source), config);
               }));
  // Each call makes a handle of its own; collecting several of them for one commit is left to
  // `extend`.
  return new_staged_files(std::move(staged));
}

// Shares its parameter array with `stage`, so a parameter added there appears in both methods and
// has to be read in both bodies.
constexpr Signature kStageRemote{kClassName, "stage_remote", kStageParams};

// Ties both directions of traffic to one limit: the parsed files read through the limited
// transport, and a clone of the client uploads through it. With a `chunk_concurrency` of 8, five
// ranged reads under way leave three permits for uploads. With a limiter for each direction,
// sixteen requests could run at once.
Result<Ref> stage_remote_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kStageRemote.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::optional<PyObject*> config_dict, config_dict_arg(bound, kStageRemote.arg("config")));
  ZORBE_PY_TRY(UploadConfig config, parse_upload_config(config_dict.value_or(nullptr)));
  // One limiter for this call: every ranged read of the sources and every
  // object upload waits for one of its permits.
  ZORBE_PY_TRY(HttpTransport limited, or_raise(HttpTransport::with_signed_url_concurrency(
                                          self.client->transport(), config.chunk_concurrency)));
  // Must come before `limited` is moved into the cloned client. Parsing with this transport and
  // not with the client's own is what puts the reads of the sources under the limit.
  ZORBE_PY_TRY(std::vector<UploadFile> files, parse_remote_upload_files(bound[kStageRemote.arg("source")], limited));
  // A clone, so the limit applies to this call and leaves the transport of the Python client as it
  // is for other calls. The local keeps the clone alive until the operation is over.
  auto limited_client = std::make_shared<const VolumeClient>(self.client->clone_with_transport(std::move(limited)));
  // The client handed to the lambda is ignored on purpose: uploads made with it would go around
  // the limiter. `limited_client` is copied, not moved, into the coroutine frame.
  ZORBE_PY_TRY(std::vector<UploadedFile> staged, run_operation(self, [&](std::shared_ptr<const VolumeClient>) {
                 return stage_files_op(limited_client, std::move(volume), std::move(files), config);
               }));
  return new_staged_files(std::move(staged));
}

constexpr Param kCommitStagedParams[] = {required("volume"), required("staged"), none_default("commit_id"),
                                         value_default("max_commit_retries", "3"), none_default("ref_name")};
constexpr Signature kCommitStaged{kClassName, "commit_staged", kCommitStagedParams};

// Lands the records of one handle as one commit. The status dict is returned without a wrapper,
// and an error raised here leaves the handle as it was.
Result<Ref> commit_staged_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kCommitStaged.arg("volume"), python::to_string));
  ZORBE_PY_TRY(python::Shared<PyStagedFiles> staged, staged_arg(bound, kCommitStaged.arg("staged")));
  ZORBE_PY_TRY(std::optional<std::string> commit_id, bound.optional(kCommitStaged.arg("commit_id"), python::to_string));
  ZORBE_PY_TRY(std::uint64_t max_commit_retries,
               bound.or_default(kCommitStaged.arg("max_commit_retries"), python::to_usize));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kCommitStaged.arg("ref_name"), python::to_string));
  // The operation uses up this copy, so a second `commit_staged` with the same handle starts from
  // the same records, whatever became of the first.
  std::vector<UploadedFile> files = staged->files;
  v2::VolumeRef ref = self.client->volume_ref(volume);
  ZORBE_PY_TRY(v2::CommitStatus status, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return commit_staged_op(std::move(c), std::move(ref), std::move(files), std::move(commit_id),
                                         max_commit_retries, std::move(ref_name));
               }));
  return commit_status_to_dict(std::move(status));
}

constexpr Param kRemoveFilesParams[] = {required("volume"), required("paths"), value_default("max_commit_retries", "3"),
                                        none_default("ref_name")};
constexpr Signature kRemoveFiles{kClassName, "remove_files", kRemoveFilesParams};

// Commits removals without any staged files, and gives back one status in the same form as
// `commit_staged`. An empty `paths` is passed on to the operation; this body does not treat it
// specially.
Result<Ref> remove_files_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kRemoveFiles.arg("volume"), python::to_string));
  ZORBE_PY_TRY(auto paths, bound.required(kRemoveFiles.arg("paths"), to_remove_pairs));
  ZORBE_PY_TRY(std::uint64_t max_commit_retries,
               bound.or_default(kRemoveFiles.arg("max_commit_retries"), python::to_usize));
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kRemoveFiles.arg("ref_name"), python::to_string));
  ZORBE_PY_TRY(v2::CommitStatus status, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return remove_files_op(std::move(c), std::move(volume), std::move(paths), max_commit_retries,
                                        std::move(ref_name));
               }));
  return commit_status_to_dict(std::move(status));
}

// ---- prepared files ----

asio::awaitable<VolumeResult<PreparedFiles>> prepare_source(LocalUploadSource source,
                                                            std::optional<std::string> ref_name) {
  // The same first step as in `stage_op`, but followed by the free function `prepare_files`, which
  // takes no client. An error from the source ends the coroutine before any hashing of the
  // collected files starts.
  auto files = co_await std::move(source).into_files();
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return co_await prepare_files(std::move(*files), std::move(ref_name));
}

// Shared access is enough because a prepared set does not change, so several calls can hold the
// same handle at once.
Result<python::Shared<PyPreparedFiles>> to_prepared(PyObject* object) { return prepared_files_class().shared(object); }

constexpr Param kPrepareFilesParams[] = {required("source"), none_default("ref_name")};
constexpr Signature kPrepareFiles{kClassName, "prepare_files", kPrepareFilesParams};

// The ref is fixed at this point. `stage_prepared_files` and `resolve_prepared_files` have no
// `ref_name` parameter, so a set meant for another ref has to be prepared again.
Result<Ref> prepare_files_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::optional<std::string> ref_name, bound.optional(kPrepareFiles.arg("ref_name"), python::to_string));
  ZORBE_PY_TRY(LocalUploadSource source, parse_local_upload_source(bound[kPrepareFiles.arg("source")]));
  // Reads and hashes only: the client's session, caches and transport are
  // not used.
  ZORBE_PY_TRY(PreparedFiles prepared, run_operation(self, [&](std::shared_ptr<const VolumeClient>) {
                 return prepare_source(std::move(source), std::move(ref_name));
               }));
  return prepared_files_class().create(PyPreparedFiles{std::move(prepared)});
}

constexpr Param kStagePreparedParams[] = {required("volume"), required("prepared"), none_default("config")};
constexpr Signature kStagePrepared{kClassName, "stage_prepared_files", kStagePreparedParams};

// Returns the same kind of handle as `stage`, so the outcome can be merged with other staged files
// through `extend` and landed by `commit_staged`.
Result<Ref> stage_prepared_files_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kStagePrepared.arg("volume"), python::to_string));
  ZORBE_PY_TRY(python::Shared<PyPreparedFiles> handle, bound.required(kStagePrepared.arg("prepared"), to_prepared));
  ZORBE_PY_TRY(std::optional<PyObject*> config, config_dict_arg(bound, kStagePrepared.arg("config")));
  ZORBE_PY_TRY(UploadConfig upload, parse_upload_config(config.value_or(nullptr)));
  // A copy held by this body. The lambda passes `prepared` and `upload` on without a move, and
  // both stay in place during the operation because the body waits for its result.
  const PreparedFiles prepared = handle->prepared;
  ZORBE_PY_TRY(std::vector<UploadedFile> staged, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return c->stage_prepared_files(std::move(volume), prepared, upload);
               }));
  return new_staged_files(std::move(staged));
}

constexpr Param kResolvePreparedParams[] = {required("volume"), required("volume_kind"), required("prepared"),
                                            none_default("config")};
constexpr Signature kResolvePrepared{kClassName, "resolve_prepared_files", kResolvePreparedParams};

// Ends in a version and not in a handle, so unlike after the staging methods there is nothing left
// for the caller to commit.
Result<Ref> resolve_prepared_files_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kResolvePrepared.arg("volume"), python::to_string));
  // Required here, while `create_volume` and `staged_intent` have an optional `volume_type`. All
  // three go through `parse_volume_kind`, so they accept the same names.
  ZORBE_PY_TRY(std::string kind_text, bound.required(kResolvePrepared.arg("volume_kind"), python::to_string));
  ZORBE_PY_TRY(python::Shared<PyPreparedFiles> handle, bound.required(kResolvePrepared.arg("prepared"), to_prepared));
  // The type of `config` is checked before the volume kind is read.
  ZORBE_PY_TRY(std::optional<PyObject*> config, config_dict_arg(bound, kResolvePrepared.arg("config")));
  ZORBE_PY_TRY(std::int32_t kind, parse_volume_kind(kind_text));
  // Has a parser of its own, so the dict is read into a `ResolveConfig` and not into the upload
  // settings that `stage_prepared_files` uses.
  ZORBE_PY_TRY(ResolveConfig settings, parse_resolve_config(config.value_or(nullptr)));
  const PreparedFiles prepared = handle->prepared;
  ZORBE_PY_TRY(pb::VersionInfo version, run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
                 return c->resolve_prepared_files(std::move(volume), static_cast<pb::VolumeKind>(kind), prepared,
                                                  settings);
               }));
  return version_info_to_dict(std::move(version));
}

// ---- downloads ----

// The selector of a download: a version id, or none.
std::optional<pb::VersionSelector> download_version(std::optional<std::uint64_t> version_id) {
  // The download methods have no `ref_name` parameter, unlike `get_volume` and `list_files`, so
  // the second place stays empty. To read from a ref, a caller first has to find its version id.
  return version_selector(version_id, std::nullopt);
}

// The `config` parameter: None, omitted or a dict, read leniently.
Result<DownloadConfig> download_config_arg(const BoundArgs& bound, python::Arg config_arg) {
  // Checks the type and reads the content in one step, whereas the upload bodies do the two apart.
  // `config` is the last parameter of the download methods, so no later argument is held up by it.
  ZORBE_PY_TRY(std::optional<PyObject*> config, bound.optional(config_arg, to_config_dict));
  return parse_download_config(config.value_or(nullptr));
}

constexpr Param kDownloadBytesParams[] = {required("volume"), required("path"), none_default("version_id"),
                                          none_default("config")};
constexpr Signature kDownloadBytes{kClassName, "download_bytes", kDownloadBytesParams};

Result<Ref> download_bytes_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kDownloadBytes.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string path, bound.required(kDownloadBytes.arg("path"), python::to_string));
  ZORBE_PY_TRY(std::optional<std::uint64_t> version_id, bound.optional(kDownloadBytes.arg("version_id"), python::to_u64));
  ZORBE_PY_TRY(DownloadConfig config, download_config_arg(bound, kDownloadBytes.arg("config")));
  DownloadRequest request{std::move(volume), std::move(path), download_version(version_id)};
  // The bytes object is the download's buffer: made under the lock once the
  // answer gives the size, filled without it, returned without a copy. A
  // failed download drops it here, under the lock again.
  Ref content;
  // The operation calls this back while the body waits in `run_operation` without the interpreter
  // lock, so it has to take the lock itself. Capturing `content` by reference works because the
  // body does not return before the operation ends. An empty optional tells the download that
  // there is no buffer.
  DownloadAllocator allocate = [&content](std::uint64_t size) -> std::optional<std::span<std::uint8_t>> {
    // Declared first and so released last: creating the object, clearing an error and assigning
    // `content` all need the lock.
    python::GilAcquire gil;
    // The size is compared before the cast, since a larger value would not fit into Py_ssize_t. A
    // size that is too large and a failed allocation then take the same way out, through null. For
    // size 0 CPython hands out its shared empty object, and the span of length 0 leaves nothing to
    // write into it.
    PyObject* bytes = size <= static_cast<std::uint64_t>(PY_SSIZE_T_MAX)
                          ? PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))
                          : nullptr;
    if (bytes == nullptr) {
      // A failed allocation leaves a MemoryError set on this thread. The failure travels back
      // through the result of the operation instead, so no Python error may stay behind here.
      PyErr_Clear();
      return std::nullopt;
    }
    // `content` takes over the new reference before the span goes out, which keeps the memory
    // valid for as long as the download writes to it.
    content = Ref::steal(bytes);
    // Bytes objects must not change once Python code can see them. Writing is allowed here because
    // this one is new and is not handed out before the download is over; until then its content is
    // undefined.
    return std::span(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<std::size_t>(size));
  };
  ZORBE_PY_CHECK(run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
    return c->download_into(std::move(request), config, std::move(allocate));
  }));
  // Reached only after a successful download, so a partly filled object is not returned to Python.
  return content;
}

constexpr Param kDownloadToFileParams[] = {required("volume"), required("remote_path"), required("local_path"),
                                           none_default("version_id"), none_default("config")};
constexpr Signature kDownloadToFile{kClassName, "download_to_file", kDownloadToFileParams};

// Returns None, as the written file is the result. The two paths are converted differently, see
// below, and are moved into the operation as plain strings.
Result<Ref> download_to_file_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kDownloadToFile.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string remote_path, bound.required(kDownloadToFile.arg("remote_path"), python::to_string));
  // Converted with `to_path` and not `to_string`, because this side names a place in the local
  // file system. `remote_path` is a name inside the volume and stays plain text.
  ZORBE_PY_TRY(std::string local_path, bound.required(kDownloadToFile.arg("local_path"), python::to_path));
  ZORBE_PY_TRY(std::optional<std::uint64_t> version_id, bound.optional(kDownloadToFile.arg("version_id"), python::to_u64));
  ZORBE_PY_TRY(DownloadConfig config, download_config_arg(bound, kDownloadToFile.arg("config")));
  ZORBE_PY_CHECK(run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
    return c->download_to_file(std::move(volume), std::move(remote_path), std::filesystem::path(std::move(local_path)),
                               download_version(version_id), config);
  }));
  return python::none();
}

constexpr Param kDownloadToDirectoryParams[] = {required("volume"), required("local_dir"), none_default("version_id"),
                                                none_default("config")};
constexpr Signature kDownloadToDirectory{kClassName, "download_to_directory", kDownloadToDirectoryParams};

// Has no remote path: the volume as a whole is fetched, and only `version_id` selects what is
// read. Python gets None, since the files under `local_dir` are the result.
Result<Ref> download_to_directory_body(const BoundArgs& bound, const PyVolumeNativeClient& self) {
  ZORBE_PY_TRY(std::string volume, bound.required(kDownloadToDirectory.arg("volume"), python::to_string));
  ZORBE_PY_TRY(std::string local_dir, bound.required(kDownloadToDirectory.arg("local_dir"), python::to_path));
  ZORBE_PY_TRY(std::optional<std::uint64_t> version_id, bound.optional(kDownloadToDirectory.arg("version_id"), python::to_u64));
  ZORBE_PY_TRY(DownloadConfig config, download_config_arg(bound, kDownloadToDirectory.arg("config")));
  ZORBE_PY_CHECK(run_operation(self, [&](std::shared_ptr<const VolumeClient> c) {
    return c->download_to_directory(std::move(volume), std::filesystem::path(std::move(local_dir)),
                                    download_version(version_id), config);
  }));
  return python::none();
}

// Makes one plain function for each method. The signature and the body are template arguments
// because CPython calls a bare function pointer with four fixed arguments, which leaves no room to
// pass them along at run time.
template <const Signature& S, Body B>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return call_method(S, self, args, nargsf, kwnames, B);
}

// The detour through `void (*)()` is the usual way to cast between unlike function pointer types
// without a compiler warning. The type stored in the table is not the real one; CPython casts the
// pointer back to the four-argument form that `kFlags` announces before calling it.
template <const Signature& S, Body B>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<S, B>));
}

// Tied to the parameters of `entry`: these flags make CPython pass an argument array, a count and
// a tuple of keyword names. Changing the flags or the parameters alone would make it call through
// the wrong signature.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// A row names its method several times: the text Python looks up, the signature used for binding,
// the same signature for the doc text, and the body. The compiler does not check that they belong
// together; `kListRefs` paired with `delete_ref_body` would still compile. The method objects
// Python creates point into this array, so it needs static storage. The row of nulls marks the end
// for CPython, and new rows go before it.
PyMethodDef volume_client_methods[] = {
    {"upload", fastcall<kUpload, &upload_body>(), kFlags,
     python::doc_of<kUpload,
                    "Upload bytes, files, or a directory tree to `volume`.\n\n"
                    "`source` is one of:\n"
                    "- `str` or `pathlib.Path` pointing at a local directory: walk and upload every file\n"
                    "- `list[(remote_path: str, content: bytes | str | pathlib.Path)]`: explicit files">},
    {"staged_intent", fastcall<kStagedIntent, &staged_intent_body>(), kFlags,
     python::doc_of<kStagedIntent, "Build a serialized commit intent for staged files.">},
    {"stage", fastcall<kStage, &stage_body>(), kFlags,
     python::doc_of<kStage,
                    "Upload bytes like `upload`, but stage only: nothing is committed.\n"
                    "Returns a `StagedFiles` handle; accumulate handles with\n"
                    "`StagedFiles.extend`, then land one commit with `commit_staged`.">},
    {"prepare_files", fastcall<kPrepareFiles, &prepare_files_body>(), kFlags,
     python::doc_of<kPrepareFiles, "Identify files without making an RPC or uploading an object.">},
    {"stage_prepared_files", fastcall<kStagePrepared, &stage_prepared_files_body>(), kFlags,
     python::doc_of<kStagePrepared, "Stage prepared files and reject source changes made after preparation.">},
    {"resolve_prepared_files", fastcall<kResolvePrepared, &resolve_prepared_files_body>(), kFlags,
     python::doc_of<kResolvePrepared, "Resolve prepared files to an existing or newly committed version.">},
    {"stage_remote", fastcall<kStageRemote, &stage_remote_body>(), kFlags,
     python::doc_of<kStageRemote, "Stage files by reading ranged bytes from signed remote URLs.">},
    {"commit_staged", fastcall<kCommitStaged, &commit_staged_body>(), kFlags,
     python::doc_of<kCommitStaged,
                    "Commit previously staged files as one atomic version. Retries on\n"
                    "rebase up to `max_commit_retries`. The handle stays usable, so a\n"
                    "failed commit can be retried.\n\n"
                    "A supplied `commit_id` (e.g. a function revision id) is an\n"
                    "idempotency key: the commit publishes over the current tip, and a\n"
                    "duplicate submission returns the original committed status.">},
    {"download_bytes", fastcall<kDownloadBytes, &download_bytes_body>(), kFlags,
     python::doc_of<kDownloadBytes, "Download `path` from `volume` and return its bytes.">},
    {"download_to_file", fastcall<kDownloadToFile, &download_to_file_body>(), kFlags,
     python::doc_of<kDownloadToFile, "Download `remote_path` from `volume` and write it to `local_path`.">},
    {"remove_files", fastcall<kRemoveFiles, &remove_files_body>(), kFlags,
     python::doc_of<kRemoveFiles, "Remove `paths` from `volume`. `paths` items are `(path, recursive)`.">},
    {"download_to_directory", fastcall<kDownloadToDirectory, &download_to_directory_body>(), kFlags,
     python::doc_of<kDownloadToDirectory, "Download every file in `volume` into `local_dir`, preserving paths.">},
    {"create_volume", fastcall<kCreateVolume, &create_volume_body>(), kFlags,
     python::doc_of<kCreateVolume>},
    {"get_volume", fastcall<kGetVolume, &get_volume_body>(), kFlags,
     python::doc_of<kGetVolume>},
    {"list_volumes", fastcall<kListVolumes, &list_volumes_body>(), kFlags,
     python::doc_of<kListVolumes>},
    {"delete_volume", fastcall<kDeleteVolume, &delete_volume_body>(), kFlags,
     python::doc_of<kDeleteVolume>},
    {"list_volume_versions", fastcall<kListVersions, &list_volume_versions_body>(), kFlags,
     python::doc_of<kListVersions>},
    {"list_files", fastcall<kListFiles, &list_files_body>(), kFlags,
     python::doc_of<kListFiles>},
    {"create_ref", fastcall<kCreateRef, &create_ref_body>(), kFlags,
     python::doc_of<kCreateRef, "Fork: create `name` at `from_version_id`.">},
    {"list_refs", fastcall<kListRefs, &list_refs_body>(), kFlags,
     python::doc_of<kListRefs, "List all refs (forks) of `volume`.">},
    {"delete_ref", fastcall<kDeleteRef, &delete_ref_body>(), kFlags,
     python::doc_of<kDeleteRef, "Delete the ref `name`. Versions stay; only the pointer is dropped.">},
    {"get_commit_status", fastcall<kCommitStatus, &get_commit_status_body>(), kFlags,
     python::doc_of<kCommitStatus>},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zorbe::volume::py
