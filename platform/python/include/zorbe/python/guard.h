// The entry guard: every call the interpreter makes into native code (module
// functions, methods, constructors, slots, module initialisation) runs its
// body through one of these functions.
//
// A body returns a Result. The guard hands a value back to the interpreter,
// raises an Error as the current exception, and turns any C++ exception that
// escapes the body into a Python exception instead of letting it terminate
// the process: std::bad_alloc into MemoryError, like the interpreter's own
// failures to allocate, and every other one (InternalFailure, anything else)
// into the internal-failure exception.
//
// The internal-failure exception is one class per loaded library, shared by
// every entry point of both modules, created on first use. It derives
// directly from BaseException, so `except Exception` does not catch it; its
// single argument is the failure's text, or a fixed generic text when the
// failure carries none.
//
// Thread safety: the guard is entered with the interpreter lock held, as the
// interpreter guarantees for every call into an extension.
#ifndef ZORBE_PYTHON_GUARD_H_
#define ZORBE_PYTHON_GUARD_H_

#include <Python.h>

#include <concepts>
#include <exception>
#include <new>
#include <type_traits>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {

// Qualified name of the internal-failure exception class.
inline constexpr const char kInternalErrorName[] = "zorbecompute._native.InternalError";
// Argument of the internal-failure exception when the failure has no text.
inline constexpr const char kInternalErrorGenericText[] = "internal failure in the native extension";

// The internal-failure exception class (created on first call). Returns a
// borrowed reference, or nullptr with a Python error set when it cannot be
// created.
PyObject* internal_error_type();

// Raises the internal-failure exception with `text` (the generic text when
// null or empty).
void raise_internal_failure(const char* text) noexcept;

namespace detail {
// Catches the exception in flight and raises it: MemoryError for
// std::bad_alloc, else the internal failure.
void raise_escaped_exception() noexcept;
}  // namespace detail

// Body returning Result<Ref>: the value becomes the new reference returned
// to the interpreter; errors return nullptr with the exception set.
template <class Body>
  requires std::same_as<std::invoke_result_t<Body&>, Result<Ref>>
PyObject* guard(Body&& body) noexcept {
  try {
    Result<Ref> result = body();
    if (!result) {
      std::move(result).error().restore();
      return nullptr;
    }
    if (!*result) {
      raise_internal_failure("native call returned no object and no error");
      return nullptr;
    }
    return result->release();
  } catch (...) {
    detail::raise_escaped_exception();
    return nullptr;
  }
}

// Body returning Result<T> for an integral T (lengths, hashes, slot status):
// errors return `error_value` (-1 by default) with the exception set.
template <class T, class Body>
  requires std::same_as<std::invoke_result_t<Body&>, Result<T>> && std::integral<T>
T guard_value(Body&& body, T error_value = static_cast<T>(-1)) noexcept {
  try {
    Result<T> result = body();
    if (!result) {
      std::move(result).error().restore();
      return error_value;
    }
    return *result;
  } catch (...) {
    detail::raise_escaped_exception();
    return error_value;
  }
}

// Body returning Result<void>, for slots with an int status: 0 on success,
// -1 with the exception set.
template <class Body>
  requires std::same_as<std::invoke_result_t<Body&>, Result<void>>
int guard_status(Body&& body) noexcept {
  try {
    Result<void> result = body();
    if (!result) {
      std::move(result).error().restore();
      return -1;
    }
    return 0;
  } catch (...) {
    detail::raise_escaped_exception();
    return -1;
  }
}

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_GUARD_H_
