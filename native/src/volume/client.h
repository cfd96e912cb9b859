// `VolumeNativeClient`: one VolumeClient and one runtime per Python object.
//
// Call model of every method (the design in one place):
//   1. With the interpreter lock held: bind and convert the arguments, take
//      shared access to the object, build the request; resolving a volume
//      name through the volume-id cache happens here too.
//   2. Release the lock and drive the operation from the calling thread, in
//      a platform::HttpCallerLoop over the runtime (run_operation): every
//      coroutine step, every task the operation spawns on its own executor,
//      and the short HTTP exchanges (service calls, small objects) run
//      here. The runtime's threads drive timers, the HTTP engine's threads
//      the large transfers, the blocking pool file reads, writes and large
//      hashes; each hands its completion back to this thread. A directory
//      download of many files works on them in lane threads of the same
//      kind (platform::HttpCallerLanes). The design note
//      platform/core/calling_thread.md has the whole model, shared with the
//      remote-call client.
//   3. Take the lock again on every way out and convert the result, or
//      raise the error through to_py_err.
//
// So the token refresher and the records of the logging bridge run on the
// thread that made the call, which already has a Python thread state: the
// Python code sees that thread's name, thread-locals and context variables.
// A lane hands them back to that thread (calling_thread.h): a record is
// queued to the calling loop and forwarded there, a refresher call is
// awaited there. That thread only sleeps in its loop while the lanes work,
// so it serves them; the alternative, a thread state per lane, would have
// run Python code on threads the caller never made, with other
// thread-locals and names from one listing size on.
//
// Who may wait for whom, so that nothing deadlocks on the interpreter lock:
// a Python thread never holds the lock while it waits for its operation
// (step 2 releases it; deallocation releases it while the runtime shuts
// down). Other threads take the lock only for Python calls of their own
// (a record written by a blocking-pool job, the release of the refresher
// object); a lane hands its calls to the thread that made the call, which
// serves them while it waits. Python code run from inside an operation
// cannot block on one in turn: a method called on a thread that drives an
// operation or a runtime raises the internal-failure exception instead of
// waiting on itself.
//
// The refresher may refer back to its client (a bound method of an object
// that owns the client), so the class takes part in the cycle collector: it
// reports and can drop its reference to the refresher.
//
// Thread safety: the native value is never changed after construction;
// methods take shared access only, so calls from several Python threads run
// at the same time on one object.
#ifndef ZORBE_NATIVE_SRC_VOLUME_CLIENT_H_
#define ZORBE_NATIVE_SRC_VOLUME_CLIENT_H_

#include <Python.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "volume/errors.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/python/error.h"
#include "zorbe/python/gil.h"
#include "zorbe/python/instance.h"
#include "zorbe/volume/client.h"

namespace zorbe::volume::py {

// The Python token refresher. The object is touched only with the
// interpreter lock held, on whatever thread.
class RefresherHolder {
 public:
  explicit RefresherHolder(PyObject* object) noexcept : object_(object) { Py_INCREF(object); }
  RefresherHolder(const RefresherHolder&) = delete;
  RefresherHolder& operator=(const RefresherHolder&) = delete;
  // Takes the interpreter lock to drop the reference; leaks it instead once
  // the interpreter is finalizing.
  ~RefresherHolder();

  // All three need the lock. The object is null after clear().
  PyObject* object() const noexcept { return object_; }
  int traverse(visitproc visit, void* arg) const { Py_VISIT(object_); return 0; }
  void clear() noexcept { Py_CLEAR(object_); }

 private:
  PyObject* object_;
};

// Calls the refresher with no arguments: its str result, or a transport
// error "token refresher failed: {type qualname}: {str(exception)}".
VolumeResult<std::string> call_python_token_refresher(RefresherHolder& holder);

// The worker count: the CPUs the process may use (platform::
// available_parallelism) clamped to 2..8, so 2 when unknown.
std::size_t runtime_worker_threads(std::size_t available_parallelism);

struct PyVolumeNativeClient {
  std::shared_ptr<const VolumeClient> client;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<RefresherHolder> refresher;  // also held by the session; null without one

  PyVolumeNativeClient(std::shared_ptr<const VolumeClient> c, std::shared_ptr<platform::Runtime> r,
                       std::shared_ptr<RefresherHolder> h)
      : client(std::move(c)), runtime(std::move(r)), refresher(std::move(h)) {}
  PyVolumeNativeClient(PyVolumeNativeClient&&) noexcept = default;
  PyVolumeNativeClient& operator=(PyVolumeNativeClient&&) = delete;
  // Runs with the interpreter lock held; releases it while the runtime's
  // threads end. A copy inherited through fork() is left as it is: its
  // threads are not in this process to be joined.
  ~PyVolumeNativeClient();

  // True in a child made by fork() after the client was built. Such a copy
  // fails every call at once and is never shut down.
  bool inherited() const { return owner != ::getpid(); }

  pid_t owner = ::getpid();  // the process that built the client
};

// The error of every call on an inherited client.
python::Error inherited_client_error();

python::PyClass<PyVolumeNativeClient>& volume_client_class();

// Fails with an internal failure on a thread that drives a runtime or an
// operation of its own.
void check_may_block();

// Throws what ended an operation that did not run to its end: its
// std::bad_alloc as it is (MemoryError at the entry guard), any other
// failure of the runtime as an internal failure.
[[noreturn]] void raise_runtime_failure(const platform::PlatformError& error);

// Step 2 of the call model. `make(client)` builds the operation from the
// shared client and native values only; it runs without the lock. Returns
// the operation's value or its error as VolumeRpcError; a failure of the
// runtime itself is raised by raise_runtime_failure.
template <class Make>
auto run_operation(const PyVolumeNativeClient& self, Make&& make)
    -> python::Result<typename std::invoke_result_t<Make&, std::shared_ptr<const VolumeClient>>::value_type::value_type> {
  check_may_block();
  if (self.inherited()) return std::unexpected(inherited_client_error());
  std::shared_ptr<const VolumeClient> client = self.client;
  std::shared_ptr<platform::Runtime> runtime = self.runtime;
  auto outcome = python::allow_threads([&] {
    auto result = [&] {
      platform::HttpCallerLoop loop(runtime->executor(), client->transport().client());
      return loop.run(make(client));
    }();
    runtime.reset();
    return result;
  });
  if (!outcome) raise_runtime_failure(outcome.error());
  return or_raise(std::move(*outcome));
}

// The method table of the class, defined beside the methods.
extern PyMethodDef volume_client_methods[];

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_CLIENT_H_
