// VolumeRpcError and the one conversion of a VolumeClientError into it.
//
// The exception's args are (code, message), both str: the Connect wire name
// and the service's message for a service error, else "transport", "encode"
// or "decode" and the failure's own text. The display text of the error
// ("transport error: ...") never reaches Python.
//
// Thread safety: needs the interpreter lock.
#ifndef ZORBE_NATIVE_SRC_VOLUME_ERRORS_H_
#define ZORBE_NATIVE_SRC_VOLUME_ERRORS_H_

#include <Python.h>

#include <type_traits>
#include <utility>

#include "zorbe/python/error.h"
#include "zorbe/python/exception_class.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume::py {

// The `VolumeRpcError` class, created on first use.
python::ExceptionClass& volume_rpc_error();

python::Error to_py_err(VolumeClientError error);

// The value of a VolumeResult, or its error converted by to_py_err.
template <class T>
python::Result<T> or_raise(VolumeResult<T> result) {
  if (!result.has_value()) return std::unexpected(to_py_err(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return python::Result<T>(std::in_place, std::move(result).value());
  }
}

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_ERRORS_H_
