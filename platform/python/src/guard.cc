#include "zorbe/python/guard.h"

#include <cstring>
#include <exception>
#include <new>

#include "zorbe/python/cell.h"

namespace zorbe::python {
namespace {

constinit ObjectCell internal_error_cell;

constexpr const char kInternalErrorDoc[] =
    "An unexpected internal failure of the native extension. Derives from "
    "BaseException so that `except Exception` does not hide it.";

}  // namespace

PyObject* internal_error_type() {
  auto type = internal_error_cell.get_or_init([]() -> Result<Ref> {
    return check(PyErr_NewExceptionWithDoc(kInternalErrorName, kInternalErrorDoc, PyExc_BaseException, nullptr));
  });
  if (!type) {
    std::move(type).error().restore();
    return nullptr;
  }
  return *type;
}

void raise_internal_failure(const char* text) noexcept {
  // A Python error that was pending when the failure struck becomes the
  // context of the internal failure rather than being lost.
  PyObject* pending = PyErr_GetRaisedException();
  if (text == nullptr || *text == '\0') text = kInternalErrorGenericText;
  PyObject* type = internal_error_type();
  if (type == nullptr) {
    Py_XDECREF(pending);
    return;  // the creation error is set
  }
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (message == nullptr) {
    Py_XDECREF(pending);
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  if (pending != nullptr) {
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetContext(raised, pending);  // steals pending
    PyErr_SetRaisedException(raised);
  }
}

namespace detail {

void raise_escaped_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Out of memory is Python's MemoryError, as when the interpreter itself
    // cannot allocate: code that handles that handles this too.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure(nullptr);
  }
}

}  // namespace detail
}  // namespace zorbe::python
