// Result dicts: the messages of the volume service as plain Python dicts.
//
// Keys are inserted in a fixed order, which Python keeps. A sub-message or
// optional field that is absent leaves its key out, except "parent_version_id"
// of a ref, which is None then. Every timestamp becomes integer milliseconds
// since the Unix epoch (timestamp_millis). The converters take their message
// by value and move its strings out.
//
// Thread safety: needs the interpreter lock.
#ifndef ZORBE_NATIVE_SRC_VOLUME_DICTS_H_
#define ZORBE_NATIVE_SRC_VOLUME_DICTS_H_

#include <Python.h>

#include <cstdint>
#include <vector>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume::py {

namespace pb = ::zorbe::volume::v2;

// seconds * 1000 + nanos / 1e6 (division toward zero), each step saturating
// at the int64 limits. Nanos are taken as they come, out-of-range ones too.
std::int64_t timestamp_millis(std::int64_t seconds, std::int32_t nanos);

python::Result<python::Ref> volume_info_to_dict(pb::VolumeInfo info);
python::Result<python::Ref> version_info_to_dict(pb::VersionInfo info);
python::Result<python::Ref> ref_info_to_dict(pb::RefInfo info);
python::Result<python::Ref> commit_status_to_dict(pb::CommitStatus status);
python::Result<python::Ref> commit_statuses_to_pylist(std::vector<pb::CommitStatus> statuses);

// {"name", "created_at_ms"?} of a listed volume.
python::Result<python::Ref> listed_volume_to_dict(pb::ListedVolume volume);
// {"path", "size", "kind", "hash", "uid", "gid", "nlink", "mode"?, "updated_at_ms"?}.
python::Result<python::Ref> file_info_to_dict(pb::FileInfo file);

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_DICTS_H_
