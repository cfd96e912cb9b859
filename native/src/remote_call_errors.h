// The remote-call exceptions of `zorbecompute._native` and `to_py_err`, the
// one mapping from a RemoteCallError to a Python exception.
//
//   transport error                      RemoteCallTransportError(display text)
//   gRPC status 5 (not found)            RemoteCallNotFoundError(status message)
//   gRPC status 14 (unavailable)         RemoteCallUnavailableError(display text)
//   any other gRPC status                RemoteCallStatusError(code, status message)
//   every other kind                     RuntimeError(display text)
//
// The four classes derive from RuntimeError, have no doc and live in
// "zorbecompute._native". Each is created once per loaded library, on first
// use (its registration or the first error mapped to it), and never
// released, so every module that registers it shares the object. A class
// that cannot be created is an internal failure ("Failed to initialize new
// exception type.").
//
// Needs the interpreter lock.
#ifndef ZORBE_NATIVE_SRC_REMOTE_CALL_ERRORS_H_
#define ZORBE_NATIVE_SRC_REMOTE_CALL_ERRORS_H_

#include <Python.h>

#include "zorbe/python/error.h"
#include "zorbe/remote_call/error.h"

namespace zorbe::remote_call::py {

// The class objects (borrowed), created on first call. Throw
// python::InternalFailure when the interpreter cannot create the class.
PyObject* remote_call_status_error();
PyObject* remote_call_unavailable_error();
PyObject* remote_call_not_found_error();
PyObject* remote_call_transport_error();

// The Python exception for `error` (see the table above). Never fails
// (short of an internal failure creating a class).
python::Error to_py_err(RemoteCallError error);

// Registration step of `_native`: adds RemoteCallStatusError,
// RemoteCallUnavailableError, RemoteCallNotFoundError and
// RemoteCallTransportError, in this order.
python::Result<void> add_remote_call_exceptions(PyObject* module);

}  // namespace zorbe::remote_call::py

#endif  // ZORBE_NATIVE_SRC_REMOTE_CALL_ERRORS_H_
