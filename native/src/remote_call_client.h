// The Python class `zorbecompute._native.RemoteCallClient`: a connected
// BlockingRemoteCallClient behind a Python object.
//
//   client = RemoteCallClient("http://127.0.0.1:50051")
//   call_id = client.enqueue("fn", b"...")
//   poll = client.poll_next(call_id)        # dict, never raises for a failed poll
//
// The constructor converts its arguments in parameter order, builds the
// client configuration and connects while keeping the interpreter lock. The
// six methods copy their arguments into native values, release the lock,
// run the blocking operation on the calling thread with the client's
// runtime, and take the lock back to build the result; client failures are
// raised through to_py_err. Any number of Python threads may call one object
// at once.
//
// The type is not subclassable, has no instance dict and no weak
// references. Deallocation shuts the client's runtime down with the
// interpreter lock released, so it never waits for a thread that waits for
// the lock.
#ifndef ZORBE_NATIVE_SRC_REMOTE_CALL_CLIENT_H_
#define ZORBE_NATIVE_SRC_REMOTE_CALL_CLIENT_H_

#include <Python.h>

#include "zorbe/python/error.h"
#include "zorbe/remote_call/config.h"

namespace zorbe::remote_call::py {

// Registration step of `_native`: adds the class RemoteCallClient.
python::Result<void> add_remote_call_client(PyObject* module);

}  // namespace zorbe::remote_call::py

#endif  // ZORBE_NATIVE_SRC_REMOTE_CALL_CLIENT_H_
