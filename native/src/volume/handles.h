// The handle classes `StagedFiles` and `PreparedFiles`.
//
// A `StagedFiles` holds files that were uploaded but not committed; handles
// are merged with `extend` (the one member that takes its object
// exclusively) and landed by one commit. A `PreparedFiles` is a file set
// identified before any upload: made only by `prepare_files` (Python cannot
// construct one) and never changed afterwards, so staging and resolution
// work on a copy and one handle serves any number of calls, from any
// client.
//
// Committing never consumes a `StagedFiles`: consumers copy its records
// (paths, metadata, object references; no content) while they hold it
// shared, so a failed commit can be retried with the same handle.
//
// Thread safety: needs the interpreter lock; access states as in
// zorbe/python/instance.h.
#ifndef ZORBE_NATIVE_SRC_VOLUME_HANDLES_H_
#define ZORBE_NATIVE_SRC_VOLUME_HANDLES_H_

#include <Python.h>

#include <string>
#include <vector>

#include "zorbe/python/error.h"
#include "zorbe/python/instance.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume::py {

inline constexpr const char kClassModule[] = "zorbecompute._remote_call_native";

struct PyStagedFiles {
  std::vector<UploadedFile> files;  // in staging order; duplicates kept
};

struct PyPreparedFiles {
  PreparedFiles prepared;
};

python::PyClass<PyStagedFiles>& staged_files_class();
python::PyClass<PyPreparedFiles>& prepared_files_class();

// A new `StagedFiles` instance holding `files`.
python::Result<python::Ref> new_staged_files(std::vector<UploadedFile> files);

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_HANDLES_H_
