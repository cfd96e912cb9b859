// Readers of the small configuration arguments of the read-side methods.
//
// parse_download_config is lenient: None gives the defaults; of a dict only
// "chunk_concurrency" and "max_chunk_retries" are looked up (plain lookups),
// each converted to an unsigned machine word when present; other keys are
// ignored. parse_volume_kind maps no text to 0 and exactly "source_code" to
// 1; anything else is ValueError "unknown volume_type {quoted}".
//
// Thread safety: needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/python/error.h"
#include "zorbe/volume/transfer_config.h"

namespace zorbe::volume::py {

// `config` is nullptr (omitted), None or a dict; the caller has checked that.
python::Result<DownloadConfig> parse_download_config(PyObject* config);

python::Result<std::int32_t> parse_volume_kind(const std::optional<std::string>& text);

// Checks that a `config` argument is None or a dict (subclasses count); the
// TypeError says it cannot be converted to 'PyDict'.
python::Result<PyObject*> to_config_dict(PyObject* object);

}  // namespace zorbe::volume::py
