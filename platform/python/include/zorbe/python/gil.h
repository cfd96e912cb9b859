// Releasing the interpreter lock around blocking native work.
//
// GilRelease releases the lock for its scope (PyEval_SaveThread) and takes it
// back when the scope ends on any path, exceptions included, so that the
// guard and the conversion code after it always run with the lock held.
// Inside the scope no Python object may be touched and no Ref or Error may be
// created, copied or destroyed: move native data in before, results out after.
//
// GilAcquire is the reverse, for threads that call into Python.
//
// Thread safety: construct either on the thread whose lock state it changes;
// the scope must end on the same thread.
#ifndef ZORBE_PYTHON_GIL_H_
#define ZORBE_PYTHON_GIL_H_

#include <Python.h>

#include <utility>

namespace zorbe::python {

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock on a thread that may not hold it (a runtime
// worker calling back into Python) and gives it back when the scope ends.
// Must not be used once the interpreter is finalizing.
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the lock released and returns its result after the lock
// is taken again.
template <class Work>
decltype(auto) allow_threads(Work&& work) {
  GilRelease release;
  return std::forward<Work>(work)();
}

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_GIL_H_
