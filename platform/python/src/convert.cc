/*
 * Converts Python objects to native values and back. The readers check the type, call the C API
 * and move a pending interpreter exception into the returned Error, so a failed conversion leaves
 * no exception set. Integer readers share as_index and then narrow with explicit range checks,
 * while the builders wrap new references in a Ref. The view readers borrow memory from the Python
 * object; their string counterparts copy it.
 */
#include "zorbe/python/convert.h"

#include <climits>
#include <format>
#include <limits>

namespace zorbe::python {
namespace {

// Used where the range check is made here; a value that the interpreter itself rejects keeps the
// interpreter's text.
constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// For lookups whose failure must not surface: a null argument is taken as a failed call before
// this one, and its pending exception is cleared along with any encoding error. Callers cannot
// tell a failure from an empty string.
std::string utf8_or_empty(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = text == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A NumPy boolean scalar (numpy.bool, formerly numpy.bool_).
bool is_numpy_bool(PyObject* object) {
  // Recognised by module and type name, so NumPy need not be imported or linked.
  PyTypeObject* type = Py_TYPE(object);
  Ref module = Ref::steal(PyType_GetModuleName(type));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (utf8_or_empty(module.get()) != "numpy") return false;
  // The temporary Ref lives to the end of the full expression, long enough for the text to be
  // copied out of it.
  std::string name = utf8_or_empty(Ref::steal(PyType_GetName(type)).get());
  return name == "bool" || name == "bool_";
}

// The object as an int, through __index__ (CPython's own TypeError otherwise).
Result<Ref> as_index(PyObject* object) {
  // Subclasses of int are taken as they are, bool included, so True reads as 1. A float has no
  // `__index__`, so 1.0 is refused rather than truncated.
  if (PyLong_Check(object)) return Ref::borrow(object);
  return check(PyNumber_Index(object));
}

}  // namespace

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  std::string out = utf8_or_empty(name.get());
  // Falls back to the static type name, so an error message can still be built when the lookup
  // fails.
  return out.empty() ? std::string(Py_TYPE(object)->tp_name) : out;
}

Error conversion_error(PyObject* object, std::string_view target) {
  return Error::type_error(std::format("'{}' object cannot be converted to '{}'", type_name(object), target));
}

Error class_conversion_error(PyObject* object, const char* class_name) {
  return conversion_error(object, class_name);
}

// The view points into the UTF-8 form cached in the str object and is valid only while that object
// lives. The size comes from the interpreter, so embedded NULs are kept.
Result<std::string_view> to_string_view(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(conversion_error(object, "PyString"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::unexpected(Error::fetch());
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::string> to_string(PyObject* object) {
  ZORBE_PY_TRY(std::string_view view, to_string_view(object));
  return std::string(view);
}

// Points straight into the object's buffer, so the caller must keep the object alive. A bytearray
// is refused, since it is not a bytes object.
Result<std::string_view> to_bytes_view(PyObject* object) {
  if (!PyBytes_Check(object)) return std::unexpected(conversion_error(object, "PyBytes"));
  return std::string_view(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

Result<std::string> to_bytes(PyObject* object) {
  ZORBE_PY_TRY(std::string_view view, to_bytes_view(object));
  return std::string(view);
}

// Truthiness is not enough: 1 fails with "'int' object cannot be converted to 'PyBool'", and None
// fails in the same way.
Result<bool> to_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::unexpected(Error::fetch());
    return truth == 1;
  }
  return std::unexpected(conversion_error(object, "PyBool"));
}

Result<std::uint64_t> to_u64(PyObject* object) {
  ZORBE_PY_TRY(Ref index, as_index(object));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals 18446744073709551615, itself a valid result, so only a pending
  // exception tells the two apart. Negative numbers fail here with the interpreter's
  // OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(Error::fetch());
  return static_cast<std::uint64_t>(value);
}

Result<std::uint32_t> to_u32(PyObject* object) {
  ZORBE_PY_TRY(std::uint64_t value, to_u64(object));
  // 4294967295 passes and 4294967296 fails here; -1 has already failed in to_u64.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::overflow_error(kOutOfRange));
  return static_cast<std::uint32_t>(value);
}

Result<std::uint8_t> to_u8(PyObject* object) {
  ZORBE_PY_TRY(std::uint64_t value, to_u64(object));
  if (value > std::numeric_limits<std::uint8_t>::max()) return std::unexpected(Error::overflow_error(kOutOfRange));
  return static_cast<std::uint8_t>(value);
}

// Accepts str and path-like objects. PyOS_FSPath also lets bytes through, so the type is checked
// again on its result.
Result<std::string> to_path(PyObject* object) {
  ZORBE_PY_TRY(Ref fspath, check(PyOS_FSPath(object)));
  if (!PyUnicode_Check(fspath.get())) return std::unexpected(conversion_error(fspath.get(), "PyString"));
  // Uses the filesystem encoding and its error handler, so names that Python decoded with
  // surrogate escapes turn back into their original bytes.
  ZORBE_PY_TRY(Ref encoded, check(PyUnicode_EncodeFSDefault(fspath.get())));
  std::string path(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // The system calls would stop at the NUL and act on a different path.
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::value_error("embedded null byte"));
  return path;
}

Result<std::size_t> to_usize(PyObject* object) {
  static_assert(sizeof(std::size_t) <= sizeof(std::uint64_t));
  ZORBE_PY_TRY(std::uint64_t value, to_u64(object));
  // Can fail only where size_t is narrower than 64 bits.
  if (value > std::numeric_limits<std::size_t>::max()) return std::unexpected(Error::overflow_error(kOutOfRange));
  return static_cast<std::size_t>(value);
}

Result<std::int32_t> to_i32(PyObject* object) {
  ZORBE_PY_TRY(Ref index, as_index(object));
  int overflow = 0;
  // Past the 64-bit range this sets overflow and returns -1 without raising, so 2**80 is caught by
  // the flag and 2**40 by the comparison, both with the same text.
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::unexpected(Error::fetch());
  if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(Error::overflow_error(kOutOfRange));
  }
  return static_cast<std::int32_t>(value);
}

Result<std::int64_t> to_i64(PyObject* object) {
  ZORBE_PY_TRY(Ref index, as_index(object));
  // Has no overflow flag, so a value beyond 64 bits gives the interpreter's own OverflowError.
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::unexpected(Error::fetch());
  return static_cast<std::int64_t>(value);
}

Result<double> to_f64(PyObject* object) {
  // Accepts objects with `__float__` or `__index__`, so an int works too, though one too large for
  // a double raises OverflowError. As -1.0 is a valid result, the exception check decides.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::unexpected(Error::fetch());
  return value;
}

Result<Ref> sequence_iter(PyObject* object) {
  // Must precede the sequence test, which a str passes: "abc" would otherwise be read as three
  // one-letter items.
  if (PyUnicode_Check(object)) return std::unexpected(Error::type_error("Can't extract `str` to `Vec`"));
  if (!PySequence_Check(object)) return std::unexpected(conversion_error(object, "Sequence"));
  return check(PyObject_GetIter(object));
}

// A wrong type gives TypeError but a wrong length gives ValueError, so argument_error adds the
// argument's name to the first and not to the second.
Result<void> check_tuple(PyObject* object, std::size_t length) {
  if (!PyTuple_Check(object)) return std::unexpected(conversion_error(object, "PyTuple"));
  auto actual = static_cast<std::size_t>(PyTuple_GET_SIZE(object));
  if (actual != length) {
    return std::unexpected(Error::value_error(
        std::format("expected tuple of length {}, but got tuple of length {}", length, actual)));
  }
  return {};
}

// Converting with to_string rather than to_string_view makes the result own its text, independent
// of the list's later changes.
Result<std::vector<std::string>> to_string_vec(PyObject* object) { return to_vec(object, to_string); }

Result<std::vector<std::pair<std::string, std::string>>> to_string_pairs(PyObject* object) {
  return to_vec(object, [](PyObject* item) { return to_pair(item, to_string, to_string); });
}

bool is_dict(PyObject* object) { return PyDict_Check(object) != 0; }

Result<Ref> dict_get(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  // A missing key is not an error: the call returns 0 with a null value, which becomes an empty
  // Ref. A key stored with None gives a non-empty Ref, so callers can tell the two apart.
  if (PyDict_GetItemStringRef(dict, key, &value) < 0) return std::unexpected(Error::fetch());
  return Ref::steal(value);
}

// Input that is not valid UTF-8 fails with UnicodeDecodeError; arbitrary data belongs in
// new_bytes.
Result<Ref> new_str(std::string_view utf8) {
  return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Result<Ref> new_bytes(std::string_view data) {
  return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

Result<Ref> new_bytes(std::span<const std::byte> data) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

Result<Ref> new_bytes(std::span<const std::uint8_t> data) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

Result<Ref> new_int(std::int64_t value) { return check(PyLong_FromLongLong(value)); }
// Kept apart from new_int so that values above the signed 64-bit maximum stay positive.
Result<Ref> new_uint(std::uint64_t value) { return check(PyLong_FromUnsignedLongLong(value)); }
Result<Ref> new_float(double value) { return check(PyFloat_FromDouble(value)); }
Ref new_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }
Result<Ref> new_list() { return check(PyList_New(0)); }
Result<Ref> new_dict() { return check(PyDict_New()); }

// The list takes its own reference, so the caller's Ref remains valid and still releases its own.
Result<void> list_append(PyObject* list, const Ref& item) { return check_status(PyList_Append(list, item.get())); }

Result<void> dict_set(PyObject* dict, const char* key, const Ref& value) {
  return check_status(PyDict_SetItemString(dict, key, value.get()));
}

Result<void> dict_set(PyObject* dict, PyObject* key, const Ref& value) {
  return check_status(PyDict_SetItem(dict, key, value.get()));
}

// Moves the references out of the span, leaving the caller's Refs empty on success.
Result<Ref> new_tuple(std::span<Ref> items) {
  ZORBE_PY_TRY(Ref tuple, check(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // On this throw the partly filled tuple is destroyed with the items already moved into it,
    // while later items stay with the caller.
    if (!items[i]) throw InternalFailure("tuple item without a value");
    // The macro steals the reference, hence release(); passing get() would leave two owners for
    // one count.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

}  // namespace zorbe::python
