// ObjectCell: a process-wide slot that is filled at most once with a Python
// object (a type object, an exception class, a module) and never emptied.
//
// The object is created on first use. Creation may call back into Python and
// so release the lock, which lets two threads create at the same time: the
// first stored object wins, the other is released, and both callers get the
// stored one. Reads after that take no lock. The stored reference is never
// dropped, so the object lives until the process ends.
//
// Thread safety: get_or_init must be called with the interpreter lock held;
// get() may be called from any thread.
#ifndef ZORBE_PYTHON_CELL_H_
#define ZORBE_PYTHON_CELL_H_

#include <Python.h>

#include <atomic>
#include <concepts>
#include <type_traits>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {

class ObjectCell {
 public:
  constexpr ObjectCell() noexcept = default;
  ObjectCell(const ObjectCell&) = delete;
  ObjectCell& operator=(const ObjectCell&) = delete;

  // The stored object (borrowed), or nullptr while the cell is empty.
  PyObject* get() const noexcept { return value_.load(std::memory_order_acquire); }

  // Stores `value` unless the cell is already filled; returns the stored
  // object (borrowed). The losing value is released.
  PyObject* set_if_empty(Ref value) noexcept {
    PyObject* expected = nullptr;
    PyObject* raw = value.get();
    if (value_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
      (void)value.release();
      return raw;
    }
    return expected;
  }

  // The stored object, created by `make` (returning Result<Ref>) when the
  // cell is empty. A failed `make` leaves the cell empty.
  template <class Make>
    requires std::same_as<std::invoke_result_t<Make&>, Result<Ref>>
  Result<PyObject*> get_or_init(Make&& make) {
    if (PyObject* existing = get()) return existing;
    Result<Ref> made = make();
    if (!made) return std::unexpected(std::move(made).error());
    return set_if_empty(std::move(*made));
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
};

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_CELL_H_
