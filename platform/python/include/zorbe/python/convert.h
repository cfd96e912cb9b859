// Conversions between Python objects and native values.
//
// Converters (PyObject* -> Result<T>) are used directly or through BoundArgs,
// which prefixes their TypeErrors with the argument name. Their texts:
//   str, bytes, bool       "'{type}' object cannot be converted to 'PyString'"
//                          (resp. 'PyBytes', 'PyBool'); subclasses of str and
//                          bytes are accepted; a NumPy boolean is taken through
//                          its truth conversion
//   unsigned integers      anything with __index__; CPython's own TypeError
//                          or OverflowError; a u32 above its range gives
//                          OverflowError "out of range integral type conversion attempted"
//   i32                    OverflowError "out of range integral type conversion attempted"
//   f64                    whatever CPython's float conversion accepts
//   u8                     as unsigned, above 255 the out-of-range text
//   path                   os.fspath() of the object must be a str (a bytes
//                          path gives "'bytes' object cannot be converted to
//                          'PyString'"); encoded in the file-system encoding;
//                          an embedded NUL gives ValueError "embedded null byte"
//   sequences              any sequence except str: "Can't extract `str` to `Vec`",
//                          a non-sequence "'{type}' object cannot be converted to 'Sequence'"
//   tuples                 a tuple (target name 'PyTuple') of exactly the expected
//                          length, else ValueError
//                          "expected tuple of length {}, but got tuple of length {}"
// None is refused by every converter; wrap one in optional() or use
// BoundArgs::optional where the default is None.
//
// Builders (native value -> Result<Ref>) make new Python objects.
//
// Thread safety: everything here needs the interpreter lock.
#ifndef ZORBE_PYTHON_CONVERT_H_
#define ZORBE_PYTHON_CONVERT_H_

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {

// The `__name__` of the object's type.
std::string type_name(PyObject* object);
// "'{type name of object}' object cannot be converted to '{target}'" as TypeError.
Error conversion_error(PyObject* object, std::string_view target);

Result<std::string> to_string(PyObject* object);
// The UTF-8 text of a str, valid while the object lives.
Result<std::string_view> to_string_view(PyObject* object);
Result<std::string> to_bytes(PyObject* object);
// The contents of a bytes object, valid while the object lives.
Result<std::string_view> to_bytes_view(PyObject* object);
Result<bool> to_bool(PyObject* object);
Result<std::uint32_t> to_u32(PyObject* object);
Result<std::uint64_t> to_u64(PyObject* object);
Result<std::size_t> to_usize(PyObject* object);
Result<std::int32_t> to_i32(PyObject* object);
Result<std::int64_t> to_i64(PyObject* object);
Result<double> to_f64(PyObject* object);
Result<std::uint8_t> to_u8(PyObject* object);
// A path-like object (str or os.PathLike giving str) as file-system bytes.
Result<std::string> to_path(PyObject* object);

// Checks the sequence rule (refuses str and non-sequences) and returns an
// iterator over the object.
Result<Ref> sequence_iter(PyObject* object);

// A list parameter: any sequence except str, each item converted by `conv`.
template <class Conv>
auto to_vec(PyObject* object, Conv&& conv)
    -> Result<std::vector<typename std::invoke_result_t<Conv&, PyObject*>::value_type>> {
  using T = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
  ZORBE_PY_TRY(Ref iter, sequence_iter(object));
  std::vector<T> out;
  // A failing __length_hint__ (or Ctrl-C while it runs) is the caller's
  // exception, not a reason to guess.
  Py_ssize_t hint = PyObject_LengthHint(object, 0);
  if (hint < 0) return std::unexpected(Error::fetch());
  out.reserve(static_cast<std::size_t>(hint));
  while (true) {
    PyObject* raw = nullptr;
    int status = PyIter_NextItem(iter.get(), &raw);
    if (status < 0) return std::unexpected(Error::fetch());
    if (status == 0) break;
    Ref item = Ref::steal(raw);
    ZORBE_PY_TRY(T value, conv(item.get()));
    out.push_back(std::move(value));
  }
  return out;
}

// Checks that the object is a tuple of exactly `length` items.
Result<void> check_tuple(PyObject* object, std::size_t length);

namespace detail {
template <class... Conv, std::size_t... K>
auto convert_tuple_items(PyObject* tuple, std::index_sequence<K...>, Conv&... conv)
    -> Result<std::tuple<typename std::invoke_result_t<Conv&, PyObject*>::value_type...>> {
  std::optional<Error> failure;
  auto convert_at = [&]<class C>(std::size_t k, C& c) {
    using T = typename std::invoke_result_t<C&, PyObject*>::value_type;
    if (failure) return T();
    auto result = c(PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(k)));
    if (!result) {
      failure.emplace(std::move(result).error());
      return T();
    }
    return T(std::move(*result));
  };
  // Braced initialisation converts the items left to right; after the first
  // failure the remaining items are not looked at.
  std::tuple<typename std::invoke_result_t<Conv&, PyObject*>::value_type...> out{convert_at(K, conv)...};
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}
}  // namespace detail

// A tuple item: a tuple of exactly sizeof...(Conv) items, item k converted by
// conv k.
template <class... Conv>
auto to_tuple(PyObject* object, Conv&&... conv)
    -> Result<std::tuple<typename std::invoke_result_t<Conv&, PyObject*>::value_type...>> {
  ZORBE_PY_CHECK(check_tuple(object, sizeof...(Conv)));
  return detail::convert_tuple_items(object, std::index_sequence_for<Conv...>(), conv...);
}

// A pair item: a 2-tuple.
template <class ConvA, class ConvB>
auto to_pair(PyObject* object, ConvA&& conv_a, ConvB&& conv_b)
    -> Result<std::pair<typename std::invoke_result_t<ConvA&, PyObject*>::value_type,
                        typename std::invoke_result_t<ConvB&, PyObject*>::value_type>> {
  ZORBE_PY_TRY(auto items, to_tuple(object, conv_a, conv_b));
  return std::pair(std::move(std::get<0>(items)), std::move(std::get<1>(items)));
}

// A sequence (not str) of str.
Result<std::vector<std::string>> to_string_vec(PyObject* object);
// A sequence (not str) of 2-tuples of str.
Result<std::vector<std::pair<std::string, std::string>>> to_string_pairs(PyObject* object);

// Wraps a converter so that None gives nullopt (for values inside
// containers; BoundArgs::optional does this for arguments).
template <class Conv>
auto optional(Conv conv) {
  return [conv = std::move(conv)](PyObject* object)
             -> Result<std::optional<typename std::invoke_result_t<Conv&, PyObject*>::value_type>> {
    using T = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
    if (object == Py_None) return std::optional<T>();
    auto result = conv(object);
    if (!result) return std::unexpected(std::move(result).error());
    return std::optional<T>(std::move(*result));
  };
}

// Dict access. `dict_get` is a plain dict lookup that returns an empty Ref
// when the key is absent (a dict subclass counts as a dict).
bool is_dict(PyObject* object);
Result<Ref> dict_get(PyObject* dict, const char* key);
// Calls visit(key, value) (borrowed references) for every entry, in the
// dict's order; stops at the first error of `visit` (Result<void>).
template <class Visit>
Result<void> dict_for_each(PyObject* dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Hold the entry: `visit` may run Python code that changes the dict.
    Ref key_ref = Ref::borrow(key);
    Ref value_ref = Ref::borrow(value);
    ZORBE_PY_CHECK(visit(key_ref.get(), value_ref.get()));
  }
  return {};
}

// Builders.
Result<Ref> new_str(std::string_view utf8);
Result<Ref> new_bytes(std::string_view data);
Result<Ref> new_bytes(std::span<const std::byte> data);
Result<Ref> new_bytes(std::span<const std::uint8_t> data);
Result<Ref> new_int(std::int64_t value);
Result<Ref> new_uint(std::uint64_t value);
Result<Ref> new_float(double value);
Ref new_bool(bool value);
Ref none();
Result<Ref> new_list();
Result<Ref> new_dict();
// Appends `item` (must not be empty) to a list.
Result<void> list_append(PyObject* list, const Ref& item);
// Sets dict[key] = value (value must not be empty).
Result<void> dict_set(PyObject* dict, const char* key, const Ref& value);
Result<void> dict_set(PyObject* dict, PyObject* key, const Ref& value);
// Builds a tuple, stealing each item (all must be non-empty).
Result<Ref> new_tuple(std::span<Ref> items);

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_CONVERT_H_
