/*
 * Turns Python arguments into native values. Each failed lookup, conversion or check ends the call
 * with its error, so no partly filled config is returned.
 */
#include "py/config.h"

#include <format>

#include "zorbe/platform/text.h"
#include "zorbe/python/convert.h"

namespace zorbe::volume::py {

python::Result<DownloadConfig> parse_download_config(PyObject* config) {
  DownloadConfig out;
  if (config == nullptr || config == Py_None) return out;
  ZORBE_PY_TRY(python::Ref concurrency, python::dict_get(config, "chunk_concurrency"));
  // An absent key keeps the DownloadConfig default. A key that is present goes through to_usize,
  // even if its value is None.
  if (concurrency) {
    ZORBE_PY_TRY(out.chunk_concurrency, python::to_usize(concurrency.get()));
  }
  ZORBE_PY_TRY(python::Ref retries, python::dict_get(config, "max_chunk_retries"));
  if (retries) {
    ZORBE_PY_TRY(out.max_chunk_retries, python::to_usize(retries.get()));
  }
  return out;
}

python::Result<std::int32_t> parse_volume_kind(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (*text == "source_code") return 1;
  return std::unexpected(python::Error::value_error(std::format("unknown volume_type {}", platform::quote_debug(*text))));
}

python::Result<PyObject*> to_config_dict(PyObject* object) {
  if (!python::is_dict(object)) return std::unexpected(python::conversion_error(object, "PyDict"));
  // No reference is added: the result lives only as long as the caller's object.
  return object;
}

}  // namespace zorbe::volume::py
