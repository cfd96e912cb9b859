// Ref: the owner of one strong reference to a Python object.
//
// Every PyObject* that native code keeps beyond a single C-API call lives in
// a Ref, so each reference count has exactly one owner and every error path
// releases what it took. A Ref may be empty (holds nullptr).
//
// Thread safety: a Ref may only be copied, reset or destroyed while the
// calling thread holds the interpreter lock (it changes reference counts).
// Moving it is a plain pointer move and needs no lock.
#ifndef ZORBE_PYTHON_REF_H_
#define ZORBE_PYTHON_REF_H_

#include <Python.h>

#include <utility>

namespace zorbe::python {

class Ref {
 public:
  Ref() noexcept = default;

  // Takes over a new reference (as returned by most C-API calls). nullptr
  // gives an empty Ref.
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(const Ref& other) noexcept {
    Ref(other).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the reference to the caller (for returning to the interpreter or
  // to a stealing C-API call) and leaves the Ref empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new reference for the caller; the Ref keeps its own.
  [[nodiscard]] PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_REF_H_
