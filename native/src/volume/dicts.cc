/*
 * Builds plain Python dicts and lists from the volume service's protobuf messages. Each converter
 * creates an empty dict and fills it key by key through the small setters, which make one Python
 * object and store it. The first failing step returns its error, and the half-built container is
 * released with its Ref. Commit statuses nest: the list converter calls the status converter,
 * which calls the version converter for its sub-messages.
 */
#include "volume/dicts.h"

#include <limits>
#include <string>
#include <utility>

#include "zorbe/protos/commit_result.h"
#include "zorbe/python/convert.h"

namespace zorbe::volume::py {
namespace {

using python::Ref;
using python::Result;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Result<void> set_str(PyObject* dict, const char* key, std::string value) {
  ZORBE_PY_TRY(Ref item, python::new_str(value));
  return python::dict_set(dict, key, item);
}

Result<void> set_int(PyObject* dict, const char* key, std::int64_t value) {
  ZORBE_PY_TRY(Ref item, python::new_int(value));
  return python::dict_set(dict, key, item);
}

// Kept apart from set_int because the unsigned range is wider: 18446744073709551615 passed through
// std::int64_t would reach Python as -1.
Result<void> set_uint(PyObject* dict, const char* key, std::uint64_t value) {
  ZORBE_PY_TRY(Ref item, python::new_uint(value));
  return python::dict_set(dict, key, item);
}

Result<void> set_millis(PyObject* dict, const char* key, const google::protobuf::Timestamp& ts) {
  return set_int(dict, key, timestamp_millis(ts.seconds(), ts.nanos()));
}

}  // namespace

// For 1 second and 500999999 nanos the result is 1000 + 500 = 1500; the rest below a millisecond
// is cut off. For -1 second and 500000000 nanos it is -1000 + 500 = -500.
std::int64_t timestamp_millis(std::int64_t seconds, std::int32_t nanos) {
  std::int64_t product = 0;
  // The factor is positive, so the sign of `seconds` alone tells which limit was passed: 10^16
  // seconds would be 10^19 milliseconds, above the int64 maximum of about 9.22 * 10^18, and
  // becomes kMax.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &product)) product = seconds < 0 ? kMin : kMax;
  std::int64_t sum = 0;
  std::int64_t millis = nanos / 1'000'000;
  // A sum can overflow only when both terms have the same sign, so the sign of `millis` picks the
  // limit. After a saturated product, kMax + 5 stays kMax, while kMax - 5 is an ordinary sum.
  if (__builtin_add_overflow(product, millis, &sum)) sum = millis < 0 ? kMin : kMax;
  return sum;
}

Result<Ref> volume_info_to_dict(pb::VolumeInfo info) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  PyObject* d = dict.get();
  // Moving out is allowed because `info` is this function's own copy. String keys are written
  // without a presence test, so an unset string appears as an empty str, not as a missing key.
  ZORBE_PY_CHECK(set_str(d, "volume_id", std::move(*info.mutable_volume_id())));
  ZORBE_PY_CHECK(set_str(d, "name", std::move(*info.mutable_name())));
  if (info.has_created_at()) ZORBE_PY_CHECK(set_millis(d, "created_at_ms", info.created_at()));
  // Goes out as a bare number with no name lookup, unlike the result of a commit status.
  ZORBE_PY_CHECK(set_int(d, "access_mode", info.access_mode()));
  ZORBE_PY_CHECK(set_str(d, "ref", std::move(*info.mutable_ref())));
  ZORBE_PY_CHECK(set_str(d, "object_store_uri", std::move(*info.mutable_object_store_uri())));
  return dict;
}

Result<Ref> version_info_to_dict(pb::VersionInfo info) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  PyObject* d = dict.get();
  ZORBE_PY_CHECK(set_uint(d, "version_id", info.version_id()));
  ZORBE_PY_CHECK(set_uint(d, "sequence_number", info.sequence_number()));
  // The presence test keeps a version without a parent distinct from one whose parent id is 0.
  if (info.has_parent_id()) ZORBE_PY_CHECK(set_uint(d, "parent_id", info.parent_id()));
  if (info.has_created_at()) ZORBE_PY_CHECK(set_millis(d, "created_at_ms", info.created_at()));
  ZORBE_PY_CHECK(set_str(d, "ref", std::move(*info.mutable_ref())));
  ZORBE_PY_CHECK(set_str(d, "primary_pack_id", std::move(*info.mutable_primary_pack_id())));
  ZORBE_PY_CHECK(set_str(d, "commit_id", std::move(*info.mutable_commit_id())));
  return dict;
}

Result<Ref> ref_info_to_dict(pb::RefInfo info) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  PyObject* d = dict.get();
  ZORBE_PY_CHECK(set_str(d, "name", std::move(*info.mutable_name())));
  ZORBE_PY_CHECK(set_uint(d, "version_id", info.version_id()));
  ZORBE_PY_CHECK(set_uint(d, "sequence_number", info.sequence_number()));
  ZORBE_PY_CHECK(set_str(d, "commit_id", std::move(*info.mutable_commit_id())));
  if (info.has_updated_at()) ZORBE_PY_CHECK(set_millis(d, "updated_at_ms", info.updated_at()));
  // Starts as None so that the dict_set below runs on both paths; the macro in the branch assigns
  // to this variable instead of declaring a new one.
  Ref parent = python::none();
  if (info.has_parent_version_id()) {
    ZORBE_PY_TRY(parent, python::new_uint(info.parent_version_id()));
  }
  ZORBE_PY_CHECK(python::dict_set(d, "parent_version_id", parent));
  return dict;
}

Result<Ref> commit_status_to_dict(pb::CommitStatus status) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  PyObject* d = dict.get();
  ZORBE_PY_CHECK(set_str(d, "commit_id", std::move(*status.mutable_commit_id())));
  // The result is sent as its text key, not its number, so callers compare strings.
  ZORBE_PY_CHECK(set_str(d, "result", std::string(protos::commit_result_key(status.result()))));
  // The test must come before mutable_version(), which creates an empty message when there is
  // none; without it the dict would gain a version made of zeros and empty strings.
  if (status.has_version()) {
    ZORBE_PY_TRY(Ref version, version_info_to_dict(std::move(*status.mutable_version())));
    ZORBE_PY_CHECK(python::dict_set(d, "version", version));
  }
  if (status.has_latest_version()) {
    ZORBE_PY_TRY(Ref latest, version_info_to_dict(std::move(*status.mutable_latest_version())));
    ZORBE_PY_CHECK(python::dict_set(d, "latest_version", latest));
  }
  if (status.has_created_at()) ZORBE_PY_CHECK(set_millis(d, "created_at_ms", status.created_at()));
  return dict;
}

Result<Ref> commit_statuses_to_pylist(std::vector<pb::CommitStatus> statuses) {
  ZORBE_PY_TRY(Ref list, python::new_list());
  // The loop variable is a non-const reference so that each message can be moved out of the
  // vector, which this function owns. Order is kept, an empty vector gives an empty list, and one
  // failed conversion gives up the whole list.
  for (pb::CommitStatus& status : statuses) {
    ZORBE_PY_TRY(Ref dict, commit_status_to_dict(std::move(status)));
    ZORBE_PY_CHECK(python::list_append(list.get(), dict));
  }
  return list;
}

Result<Ref> listed_volume_to_dict(pb::ListedVolume volume) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  ZORBE_PY_CHECK(set_str(dict.get(), "name", std::move(*volume.mutable_name())));
  if (volume.has_created_at()) ZORBE_PY_CHECK(set_millis(dict.get(), "created_at_ms", volume.created_at()));
  return dict;
}

Result<Ref> file_info_to_dict(pb::FileInfo file) {
  ZORBE_PY_TRY(Ref dict, python::new_dict());
  PyObject* d = dict.get();
  ZORBE_PY_CHECK(set_str(d, "path", std::move(*file.mutable_path())));
  ZORBE_PY_CHECK(set_uint(d, "size", file.size()));
  ZORBE_PY_CHECK(set_int(d, "kind", file.kind()));
  ZORBE_PY_CHECK(set_str(d, "hash", std::move(*file.mutable_hash())));
  ZORBE_PY_CHECK(set_uint(d, "uid", file.uid()));
  ZORBE_PY_CHECK(set_uint(d, "gid", file.gid()));
  ZORBE_PY_CHECK(set_uint(d, "nlink", file.nlink()));
  // Left out when absent, so a caller can tell an unknown mode from a mode of 0.
  if (file.has_mode()) ZORBE_PY_CHECK(set_uint(d, "mode", file.mode()));
  if (file.has_updated_at()) ZORBE_PY_CHECK(set_millis(d, "updated_at_ms", file.updated_at()));
  return dict;
}

}  // namespace zorbe::volume::py
