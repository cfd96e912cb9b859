// The Python face of the volume client.
//
// register_volume_bindings adds, in this order and each to the module's
// `__all__`: the exception `VolumeRpcError`, the classes
// `VolumeNativeClient`, `StagedFiles` and `PreparedFiles`, and the function
// `configure_volume_client_logging`. The stand-alone module `_volume_native`
// consists of exactly these; `zorbecompute._native` registers them last.
// Every type object is created once per loaded library, so both modules
// expose the very same objects. The first failing step is returned; names
// added before it stay in the module.
//
// Thread safety: registration runs under the interpreter lock (module
// initialisation).
#ifndef ZORBE_NATIVE_SRC_VOLUME_BINDINGS_H_
#define ZORBE_NATIVE_SRC_VOLUME_BINDINGS_H_

#include <Python.h>

#include "zorbe/python/error.h"

namespace zorbe::volume::py {

python::Result<void> register_volume_bindings(PyObject* module);

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_BINDINGS_H_
