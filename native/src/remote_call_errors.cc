/*
 * Turns a failed remote call into the Python exception its caller sees. Four static class
 * descriptors stand behind both the mapping and the registration step, so an error raised from
 * here is an instance of the very class the module exports. The mapping splits first on the kind
 * of failure and then, for a gRPC status, on its code. Building the exception can itself fail in
 * Python, and that Python error is then returned in place of the mapped one.
 */
#include "remote_call_errors.h"

#include <array>
#include <string>
#include <utility>

#include "zorbe/python/exception_class.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/module.h"

namespace zorbe::remote_call::py {
namespace {

// PyExc_RuntimeError is a variable of the interpreter, which a constinit initialiser cannot read;
// the address of this function is a constant, so the descriptors take that instead.
PyObject* runtime_error_base() { return PyExc_RuntimeError; }

// No doc: the classes' `__doc__` is None.
constinit python::ExceptionClass status_error{"zorbecompute._native.RemoteCallStatusError", nullptr,
                                              runtime_error_base};
constinit python::ExceptionClass unavailable_error{"zorbecompute._native.RemoteCallUnavailableError", nullptr,
                                                   runtime_error_base};
constinit python::ExceptionClass not_found_error{"zorbecompute._native.RemoteCallNotFoundError", nullptr,
                                                 runtime_error_base};
constinit python::ExceptionClass transport_error{"zorbecompute._native.RemoteCallTransportError", nullptr,
                                                 runtime_error_base};

}  // namespace

PyObject* remote_call_status_error() { return status_error.get(); }
PyObject* remote_call_unavailable_error() { return unavailable_error.get(); }
PyObject* remote_call_not_found_error() { return not_found_error.get(); }
PyObject* remote_call_transport_error() { return transport_error.get(); }

python::Error to_py_err(RemoteCallError error) {
  std::string display = error.to_string();
  switch (error.kind()) {
    case RemoteCallError::Kind::kTransport:
      return python::Error::with_message(remote_call_transport_error(), display);
    case RemoteCallError::Kind::kStatus: {
      // Refers into `error`, a by-value parameter that outlives every use here. The dereference
      // relies on an error of kind kStatus carrying a status.
      const platform::GrpcStatus& status = *error.status();
      switch (status.code) {
        case platform::StatusCode::kNotFound:
          return python::Error::with_message(remote_call_not_found_error(), status.message);
        case platform::StatusCode::kUnavailable:
          return python::Error::with_message(remote_call_unavailable_error(), display);
        default: {
          PyObject* type = remote_call_status_error();
          auto code = python::new_int(static_cast<int32_t>(status.code));
          if (!code) return std::move(code).error();
          // Invalid UTF-8 from the server must not lose the error.
          python::Ref message = python::Ref::steal(PyUnicode_DecodeUTF8(
              status.message.data(), static_cast<Py_ssize_t>(status.message.size()), "replace"));
          if (!message) return python::Error::fetch();
          // The tuple becomes the exception's `args`: status 13 with the message "boom" gives
          // RemoteCallStatusError(13, "boom"), so Python code reads the number from args[0].
          std::array<python::Ref, 2> args{std::move(*code), std::move(message)};
          auto tuple = python::new_tuple(args);
          if (!tuple) return std::move(tuple).error();
          return python::Error::with_args(type, std::move(*tuple));
        }
      }
    }
    // Spelled out with no default, so a compiler that warns about unhandled enumerators points
    // here when a kind is added.
    case RemoteCallError::Kind::kTimeout:
    case RemoteCallError::Kind::kInvalidEndpoint:
    case RemoteCallError::Kind::kInvalidMetadataKey:
    case RemoteCallError::Kind::kInvalidMetadataValue:
    case RemoteCallError::Kind::kServiceAuth:
    case RemoteCallError::Kind::kRemoteCallFailed:
    case RemoteCallError::Kind::kRuntime:
      break;
  }
  return python::Error::runtime_error(display);
}

python::Result<void> add_remote_call_exceptions(PyObject* module) {
  // Returns at the first failure and does not take back the classes already added.
  for (python::ExceptionClass* cls : {&status_error, &unavailable_error, &not_found_error, &transport_error}) {
    ZORBE_PY_CHECK(python::add_exception(module, *cls));
  }
  return {};
}

}  // namespace zorbe::remote_call::py
