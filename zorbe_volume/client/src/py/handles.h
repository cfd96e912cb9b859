// The handle classes `StagedFiles` and `PreparedFiles`.
//
// A `StagedFiles` holds files that were uploaded but not committed; handles
// are merged with `extend` (the one member that takes its object
// exclusively) and landed by one commit. A `PreparedFiles` is a file set
// identified before any upload; Python cannot construct one. The methods
// that fill and consume them come with the staging and preparation
// methods; until then a `StagedFiles` made by its constructor is empty.
//
// Thread safety: needs the interpreter lock; access states as in
// zorbe/python/instance.h.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "zorbe/python/instance.h"

namespace zorbe::volume::py {

inline constexpr const char kClassModule[] = "zorbecompute._remote_call_native";

// One staged file; its record comes with the staging methods.
struct StagedFile {};

struct PyStagedFiles {
  std::vector<StagedFile> files;
};

struct PyPreparedFiles {
  std::string commit_id;
  std::string ref_name;
  std::size_t file_count = 0;
};

python::PyClass<PyStagedFiles>& staged_files_class();
python::PyClass<PyPreparedFiles>& prepared_files_class();

}  // namespace zorbe::volume::py
