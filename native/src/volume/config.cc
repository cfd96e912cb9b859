/*
 * Turns the optional Python dicts of configuration arguments into native config structs. Each dict
 * reader starts from a default-built struct and overwrites only the fields the dict names, so a
 * null pointer, None and an empty dict all give the defaults. The first bad key or value ends the
 * walk with an error, and the partly filled struct is dropped with it. The resolve reader hands
 * its nested upload dict to the upload reader, so both follow one set of rules for those keys.
 */
#include "volume/config.h"

#include <format>

#include "zorbe/platform/text.h"
#include "zorbe/python/convert.h"

namespace zorbe::volume::py {
namespace {

// Sets the field named `key` from `value`; false when no field has that name.
python::Result<bool> set_upload_field(UploadConfig& config, std::string_view key, PyObject* value) {
  // A failed conversion leaves the lambda with its own error instead of false, so a bad value
  // under a known key is not reported as an unknown key.
  auto set_u64 = [&](std::uint64_t& field) -> python::Result<bool> {
    ZORBE_PY_TRY(field, python::to_u64(value));
    return true;
  };
  auto set_usize = [&](std::size_t& field) -> python::Result<bool> {
    ZORBE_PY_TRY(field, python::to_usize(value));
    return true;
  };
  // A field missing from this chain cannot be set from Python: parse_upload_config rejects its key
  // as unknown.
  if (key == "chunk_size") return set_u64(config.chunk_size);
  if (key == "max_pack_bytes") return set_u64(config.max_pack_bytes);
  if (key == "file_concurrency") return set_usize(config.file_concurrency);
  if (key == "chunk_concurrency") return set_usize(config.chunk_concurrency);
  if (key == "batch_size") return set_usize(config.batch_size);
  if (key == "max_chunk_retries") return set_usize(config.max_chunk_retries);
  if (key == "max_rate_limit_retries") return set_usize(config.max_rate_limit_retries);
  if (key == "max_commit_retries") return set_usize(config.max_commit_retries);
  return false;
}

}  // namespace

python::Result<UploadConfig> parse_upload_config(PyObject* config) {
  UploadConfig out;
  if (config == nullptr || config == Py_None) return out;
  ZORBE_PY_CHECK(python::dict_for_each(config, [&](PyObject* key, PyObject* value) -> python::Result<void> {
    // Tested ahead of to_string_view, whose own failure would be a conversion error instead of
    // this ValueError.
    if (!PyUnicode_Check(key)) return std::unexpected(python::Error::value_error("upload config keys must be strings"));
    ZORBE_PY_TRY(std::string_view name, python::to_string_view(key));
    ZORBE_PY_TRY(bool known, set_upload_field(out, name, value));
    if (!known) {
      return std::unexpected(
          python::Error::value_error(std::format("unknown upload config key {}", platform::quote_debug(name))));
    }
    return {};
  }));
  return out;
}

python::Result<DownloadConfig> parse_download_config(PyObject* config) {
  DownloadConfig out;
  if (config == nullptr || config == Py_None) return out;
  ZORBE_PY_TRY(python::Ref concurrency, python::dict_get(config, "chunk_concurrency"));
  // An absent key gives an empty Ref and keeps the default. A key that is present with None is not
  // absent: None goes to to_usize like any other value.
  if (concurrency) {
    ZORBE_PY_TRY(out.chunk_concurrency, python::to_usize(concurrency.get()));
  }
  ZORBE_PY_TRY(python::Ref retries, python::dict_get(config, "max_chunk_retries"));
  if (retries) {
    ZORBE_PY_TRY(out.max_chunk_retries, python::to_usize(retries.get()));
  }
  return out;
}

python::Result<ResolveConfig> parse_resolve_config(PyObject* config) {
  ResolveConfig out;
  if (config == nullptr || config == Py_None) return out;
  ZORBE_PY_CHECK(python::dict_for_each(config, [&](PyObject* key, PyObject* value) -> python::Result<void> {
    ZORBE_PY_TRY(std::string_view name, python::to_string_view(key));
    if (name == "upload") {
      // None is refused here, although parse_upload_config would take it as a request for the
      // defaults.
      if (!python::is_dict(value)) return std::unexpected(python::Error::type_error("upload config must be a dict"));
      ZORBE_PY_TRY(out.upload, parse_upload_config(value));
      return {};
    }
    // Picks the destination before the value is looked at, so an unknown key is reported as such
    // even when its value would not convert either.
    Duration* field = name == "timeout_ms"          ? &out.timeout
                      : name == "poll_interval_ms"  ? &out.poll_interval
                      : name == "pending_replay_ms" ? &out.pending_replay
                                                    : nullptr;
    if (field == nullptr) {
      return std::unexpected(
          python::Error::value_error(std::format("unknown resolve config key {}", platform::quote_debug(name))));
    }
    ZORBE_PY_TRY(std::uint64_t millis, python::to_u64(value));
    *field = Duration::from_millis(millis);
    return {};
  }));
  return out;
}

python::Result<std::int32_t> parse_volume_kind(const std::optional<std::string>& text) {
  // Only an absent optional means 0; a text that is present must match exactly, so "Source_Code"
  // fails.
  if (!text) return 0;
  if (*text == "source_code") return 1;
  return std::unexpected(python::Error::value_error(std::format("unknown volume_type {}", platform::quote_debug(*text))));
}

// Hands back the same pointer without taking a reference, so it is valid only as long as the
// caller's argument is.
python::Result<PyObject*> to_config_dict(PyObject* object) {
  if (!python::is_dict(object)) return std::unexpected(python::conversion_error(object, "PyDict"));
  return object;
}

}  // namespace zorbe::volume::py
