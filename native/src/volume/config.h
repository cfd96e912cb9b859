// Readers of the configuration arguments of the volume methods.
//
// parse_upload_config is strict: None gives the defaults; a dict is walked
// in its order, every key must be a str naming one of the eight fields
// exactly (ValueError "upload config keys must be strings" / "unknown upload
// config key {quoted}"), and each value converts to its unsigned width (None
// refused). No range check: the upload refuses oversized values itself.
// parse_download_config is lenient: None gives the defaults; of a dict only
// "chunk_concurrency" and "max_chunk_retries" are looked up (plain lookups),
// each converted to an unsigned machine word when present; other keys are
// ignored. parse_volume_kind maps no text to 0 and exactly "source_code" to
// 1; anything else is ValueError "unknown volume_type {quoted}".
// parse_resolve_config is strict like the upload reader, but a key that is
// not a str is the plain conversion TypeError (to 'PyString'), not a
// ValueError: "upload" must hold a dict (read by parse_upload_config, which
// replaces the whole upload settings), "timeout_ms", "poll_interval_ms" and
// "pending_replay_ms" unsigned 64-bit milliseconds; any other key is
// ValueError "unknown resolve config key {quoted}".
//
// Thread safety: needs the interpreter lock.
#ifndef ZORBE_NATIVE_SRC_VOLUME_CONFIG_H_
#define ZORBE_NATIVE_SRC_VOLUME_CONFIG_H_

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/python/error.h"
#include "zorbe/volume/client.h"
#include "zorbe/volume/transfer_config.h"

namespace zorbe::volume::py {

// `config` is nullptr (omitted), None or a dict; the caller has checked that.
python::Result<UploadConfig> parse_upload_config(PyObject* config);
python::Result<DownloadConfig> parse_download_config(PyObject* config);
python::Result<ResolveConfig> parse_resolve_config(PyObject* config);

python::Result<std::int32_t> parse_volume_kind(const std::optional<std::string>& text);

// Checks that a `config` argument is None or a dict (subclasses count); the
// TypeError says it cannot be converted to 'PyDict'.
python::Result<PyObject*> to_config_dict(PyObject* object);

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_CONFIG_H_
