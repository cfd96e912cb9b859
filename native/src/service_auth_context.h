// `resolve_service_auth_context()`: whether remote calls of this process use
// service authentication, and with which settings, read from the process
// environment at every call.
//
//   ZORBE_REMOTE_AUTH_EXCHANGE_TOKEN  the exchange token; unset: the result is None
//   ZORBE_API_SERVER                  the auth endpoint; required with a token
//   ZORBE_ENVIRONMENT_ID              the environment id; required with a token
//   ZORBE_GRPC_ENGINE                 optional URL of the gRPC engine
//
// A variable counts as set only when it is present, valid UTF-8 and not
// empty. These variables are read here and nowhere else; nothing is cached.
//
// Needs the interpreter lock; keeps no state between calls.
#ifndef ZORBE_NATIVE_SRC_SERVICE_AUTH_CONTEXT_H_
#define ZORBE_NATIVE_SRC_SERVICE_AUTH_CONTEXT_H_

#include <Python.h>

#include "zorbe/python/error.h"

namespace zorbe::service_auth::py {

// Registration step of `_native`: adds the no-argument function
// `resolve_service_auth_context` (text signature "()", no doc).
python::Result<void> add_resolve_service_auth_context(PyObject* module);

}  // namespace zorbe::service_auth::py

#endif  // ZORBE_NATIVE_SRC_SERVICE_AUTH_CONTEXT_H_
