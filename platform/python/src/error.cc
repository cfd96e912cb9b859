/*
 * Moves Python exceptions between the interpreter's raised state and a C++ value that owns one
 * exception object. The factories build an exception by calling its type; if any step of that
 * fails, they return the exception Python raised for the failure instead, so callers get an Error
 * either way. restore() goes the other way and gives the held reference back to the interpreter.
 * The text functions never fail on a broken `__str__`: they clear the secondary error and use a
 * placeholder.
 */
#include "zorbe/python/error.h"

#include <string>

namespace zorbe::python {
namespace {

// UTF-8 of a str object; `fallback` when it cannot be read (clearing the error).
std::string utf8_or(PyObject* text, const char* fallback) {
  // `text` may be null, the result of a failed call; that call's pending error is then cleared
  // below.
  Py_ssize_t size = 0;
  const char* data = text == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Error Error::fetch() {
  PyObject* raised = PyErr_GetRaisedException();
  // A call that failed without setting an exception still has to yield an object, so a SystemError
  // is raised and taken at once.
  if (raised == nullptr) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    raised = PyErr_GetRaisedException();
  }
  return Error(Ref::steal(raised));
}

Error Error::with_message(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return fetch();
  Ref exception = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!exception) return fetch();
  return Error(std::move(exception));
}

Error Error::with_text_args(PyObject* type, std::initializer_list<std::string_view> texts) {
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  if (!args) return fetch();
  Py_ssize_t i = 0;
  for (std::string_view text : texts) {
    PyObject* item = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (item == nullptr) return fetch();
    // Steals `item`, so no Ref guards it; on an early return the tuple frees the slots filled so
    // far.
    PyTuple_SET_ITEM(args.get(), i++, item);
  }
  return with_args(type, std::move(args));
}

Error Error::with_args(PyObject* type, Ref args) {
  // A null tuple means the caller failed to build it and left its error pending.
  if (!args) return fetch();
  Ref exception = Ref::steal(PyObject_Call(type, args.get(), nullptr));
  if (!exception) return fetch();
  return Error(std::move(exception));
}

Error Error::from_exception(Ref exception) {
  if (!exception) return fetch();
  return Error(std::move(exception));
}

void Error::restore() && { PyErr_SetRaisedException(exception_.release()); }

bool Error::matches(PyObject* type) const noexcept {
  return PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
}

bool Error::is_exactly(PyObject* type) const noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) == type;
}

std::string Error::message() const {
  Ref text = Ref::steal(PyObject_Str(exception_.get()));
  return utf8_or(text.get(), "<exception str() failed>");
}

std::string Error::display() const {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exception_.get())));
  std::string out = utf8_or(qualname.get(), "<unknown>");
  out += ": ";
  out += message();
  return out;
}

// PyException_SetCause steals a reference, hence the new one; `cause` keeps its own.
void Error::set_cause(const Error& cause) { PyException_SetCause(exception_.get(), cause.exception_.new_ref()); }

}  // namespace zorbe::python
