// Error: one Python exception owned by native code, and Result<T>, the return
// type of every helper of the Python layer that can fail with one.
//
// The layer passes Python failures around as values instead of leaving them
// in the interpreter's error indicator: a function that fails returns
// std::unexpected(Error), and only the entry guard (guard.h) puts the
// exception back into the interpreter. `Error::fetch()` is the one bridge from
// C-API calls that report failure through the indicator.
//
// InternalFailure is the C++ exception for a broken invariant; the entry guard
// turns it (and every other C++ exception but std::bad_alloc, which becomes
// MemoryError) into the internal-failure exception, which derives directly
// from BaseException.
//
// Thread safety: creating, copying and destroying an Error needs the
// interpreter lock.
#ifndef ZORBE_PYTHON_ERROR_H_
#define ZORBE_PYTHON_ERROR_H_

#include <Python.h>

#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "zorbe/python/ref.h"

namespace zorbe::python {

class Error {
 public:
  // Takes the exception that is currently raised, clearing the indicator.
  // When none is raised (a C-API misuse) the result is a SystemError.
  static Error fetch();

  // A new instance of `type` called with the single `str` argument message.
  // Texts are UTF-8; undecodable bytes become U+FFFD rather than losing the
  // error.
  static Error with_message(PyObject* type, std::string_view message);
  // A new instance of `type` called with one `str` argument per text
  // (e.g. the (code, message) pair of an error class).
  static Error with_text_args(PyObject* type, std::initializer_list<std::string_view> texts);
  // A new instance of `type` called with the given argument tuple.
  static Error with_args(PyObject* type, Ref args);
  // Wraps an existing exception instance (must not be empty).
  static Error from_exception(Ref exception);

  static Error type_error(std::string_view message) { return with_message(PyExc_TypeError, message); }
  static Error value_error(std::string_view message) { return with_message(PyExc_ValueError, message); }
  static Error runtime_error(std::string_view message) { return with_message(PyExc_RuntimeError, message); }
  static Error overflow_error(std::string_view message) { return with_message(PyExc_OverflowError, message); }
  static Error import_error(std::string_view message) { return with_message(PyExc_ImportError, message); }

  // Raises the exception in the interpreter (sets the error indicator).
  void restore() &&;

  // The exception instance (borrowed; never null).
  PyObject* value() const noexcept { return exception_.get(); }
  // True when the exception is an instance of `type` or of a subclass.
  bool matches(PyObject* type) const noexcept;
  // True when the exception's type is exactly `type`.
  bool is_exactly(PyObject* type) const noexcept;
  // str() of the exception; "<exception str() failed>" when that fails.
  std::string message() const;
  // "{qualified type name}: {str()}", the form used when a Python failure
  // has to travel as text through native code. When str() fails the text
  // after the type name is ": <exception str() failed>".
  std::string display() const;

  // Makes `cause` the __cause__ of this exception.
  void set_cause(const Error& cause);

 private:
  explicit Error(Ref exception) : exception_(std::move(exception)) {}
  Ref exception_;
};

template <class T>
using Result = std::expected<T, Error>;

// A broken invariant inside native code. Never crosses the module boundary:
// the entry guard raises it in Python as the internal-failure exception.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adapts C-API calls that return a new reference or NULL with the error
// indicator set.
inline Result<Ref> check(PyObject* new_ref) {
  if (new_ref == nullptr) return std::unexpected(Error::fetch());
  return Ref::steal(new_ref);
}
// Adapts C-API calls that return a negative status with the indicator set.
inline Result<void> check_status(int status) {
  if (status < 0) return std::unexpected(Error::fetch());
  return {};
}

}  // namespace zorbe::python

#define ZORBE_PY_CONCAT_INNER(a, b) a##b
#define ZORBE_PY_CONCAT(a, b) ZORBE_PY_CONCAT_INNER(a, b)

// ZORBE_PY_TRY(auto x, expr): evaluates a Result; on error returns it from
// the enclosing function (which must return some Result<U>), else binds the
// value to the declaration.
#define ZORBE_PY_TRY(decl, expr) ZORBE_PY_TRY_IMPL(ZORBE_PY_CONCAT(zorbe_py_try_, __LINE__), decl, expr)
#define ZORBE_PY_TRY_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error());          \
  decl = std::move(*tmp)

// ZORBE_PY_CHECK(expr): for a Result<void> (or any Result whose value is not
// needed): returns its error from the enclosing function.
#define ZORBE_PY_CHECK(expr)                                                          \
  do {                                                                                \
    auto zorbe_py_check_result = (expr);                                              \
    if (!zorbe_py_check_result) return std::unexpected(std::move(zorbe_py_check_result).error()); \
  } while (0)

#endif  // ZORBE_PYTHON_ERROR_H_
