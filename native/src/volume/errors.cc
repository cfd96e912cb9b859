#include "volume/errors.h"

#include <string>
#include <utility>

namespace zorbe::volume::py {
namespace {

PyObject* runtime_error_base() { return PyExc_RuntimeError; }

constinit python::ExceptionClass rpc_error{"_volume_native.VolumeRpcError",
                                           "Raised on a volume RPC failure. `e.args == (code, message)`.",
                                           runtime_error_base};

}  // namespace

python::ExceptionClass& volume_rpc_error() { return rpc_error; }

python::Error to_py_err(VolumeClientError error) {
  // message() is the variant's own text: the Connect message for a service
  // error, the bare failure text otherwise.
  return python::Error::with_text_args(rpc_error.get(), {error.python_code(), error.message()});
}

}  // namespace zorbe::volume::py
