/*
 * Adds the volume error type, the client and file classes and the logging hook to a Python module
 * in a fixed order; the first step that fails ends the registration with its error.
 */
#include "volume/bindings.h"

#include "volume/client.h"
#include "volume/errors.h"
#include "volume/handles.h"
#include "volume/logging_bridge.h"
#include "zorbe/python/module.h"

namespace zorbe::volume::py {

python::Result<void> register_volume_bindings(PyObject* module) {
  ZORBE_PY_CHECK(python::add_exception(module, volume_rpc_error()));
  ZORBE_PY_CHECK(python::add_class(module, volume_client_class()));
  ZORBE_PY_CHECK(python::add_class(module, staged_files_class()));
  ZORBE_PY_CHECK(python::add_class(module, prepared_files_class()));
  return logging::add_configure_volume_client_logging(module);
}

}  // namespace zorbe::volume::py
