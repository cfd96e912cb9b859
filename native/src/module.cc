// Entry points of the extension: `zorbecompute._native` and `_volume_native`.
//
// Both are single-phase modules built by the shared ModuleEntry, which
// records the first interpreter, remembers the module for re-imports and runs
// the registration steps below in order (see zorbe/python/module.h). Each
// step adds its objects through python::add_to_module, so the order of these
// lists is the order of each module's `__all__`. To register something, add
// one line at its slot.
#include <Python.h>

#include "notebook_source_dependencies.h"
#include "remote_call_client.h"
#include "remote_call_errors.h"
#include "service_auth_context.h"
#include "zorbe/python/module.h"
#include "volume/bindings.h"

namespace python = zorbe::python;

namespace {

// m_size 0 (not -1): a re-import after removal from sys.modules calls the
// entry again, which returns the remembered module.
PyModuleDef native_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
PyModuleDef volume_def = {
    PyModuleDef_HEAD_INIT, "_volume_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constinit python::ModuleEntry native_entry(&native_def);
constinit python::ModuleEntry volume_entry(&volume_def);

}  // namespace

PyMODINIT_FUNC PyInit__native() {
  return native_entry.init({
      zorbe::remote_call::py::add_remote_call_client,  // 1.
      zorbe::notebook::py::add_notebook_source_dependencies,  // 2.
      zorbe::remote_call::py::add_remote_call_exceptions,  // 3-6.
      zorbe::service_auth::py::add_resolve_service_auth_context,  // 7.
      zorbe::volume::py::register_volume_bindings,  // 8. VolumeRpcError, VolumeNativeClient,
                                                    //    StagedFiles, PreparedFiles,
                                                    //    configure_volume_client_logging
  });
}

PyMODINIT_FUNC PyInit__volume_native() {
  return volume_entry.init({
      zorbe::volume::py::register_volume_bindings,
  });
}
