// The argument binder: one parameter list per Python-visible callable drives
// the binding of positional and keyword arguments and produces every
// argument-count and keyword error text of the module.
//
//   constexpr python::Param kEnqueueParams[] = {
//       python::required("name"), python::required("input_ipc"), python::none_default("metadata")};
//   constexpr python::Signature kEnqueue{"RemoteCallClient", "enqueue", kEnqueueParams};
//
//   ZORBE_PY_TRY(python::BoundArgs args, python::bind(kEnqueue, args, nargsf, kwnames));
//   ZORBE_PY_TRY(std::string name, args.required(0, python::to_string));
//   ZORBE_PY_TRY(auto metadata, args.optional(2, python::to_string_pairs));
//
// Every parameter may be given by position or by keyword, in list order;
// there are no positional-only or keyword-only parameters. Texts, with "{f}"
// the callable's display name ("{owner}.{name}()" or "{name}()"):
//   "{f} missing {n} required positional argument(s): 'a', 'b', and 'c'"
//   "{f} got an unexpected keyword argument '{kw}'"
//   "{f} got multiple values for argument '{kw}'"
//   "{f} takes {n} positional arguments but {k} was/were given"
//   "{f} takes from {min} to {n} positional arguments but {k} was/were given"
// A TypeError raised while converting an argument is replaced by
// TypeError "argument '{name}': {message}" with the original as __cause__;
// errors of other classes pass unchanged.
//
// The binder also builds the doc strings of callables in CPython's signature
// form, "{name}{signature}\n--\n\n{doc}", from which the interpreter derives
// `__text_signature__` and `__doc__`:
//   {"enqueue", ..., python::signature_doc<"enqueue", "($self, name, input_ipc, metadata=None)">}
//
// Thread safety: bind and the conversions need the interpreter lock. A
// Signature is an immutable constant.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {

// What stands in for an omitted argument.
enum class Default : unsigned char {
  kRequired,  // nothing: the argument must be given
  kNone,      // None: an explicit None counts as omitted
  kValue,     // another value: None is refused by the conversion
};

struct Param {
  std::string_view name;
  Default fallback = Default::kRequired;
};

constexpr Param required(std::string_view name) { return {name, Default::kRequired}; }
constexpr Param none_default(std::string_view name) { return {name, Default::kNone}; }
constexpr Param value_default(std::string_view name) { return {name, Default::kValue}; }

inline constexpr std::size_t kMaxParams = 16;

struct Signature {
  std::string_view owner;  // class name for methods and constructors; empty for module functions
  std::string_view name;   // function or method name; "__new__" for constructors
  std::span<const Param> params;

  // "{owner}.{name}()" or "{name}()".
  std::string display_name() const;
};

// Replaces a TypeError of a named argument's conversion by
// "argument '{name}': {message}" (cause: the original); other errors unchanged.
Error argument_error(std::string_view name, Error error);

// The arguments of one call, bound to the parameters of a Signature. Holds
// borrowed references (the caller's arguments outlive the call); an omitted
// argument is nullptr. Valid only during the call that bound it.
class BoundArgs {
 public:
  explicit BoundArgs(const Signature& signature) : signature_(&signature) {}

  // The argument of parameter i (borrowed), or nullptr when omitted.
  PyObject* operator[](std::size_t i) const { return values_.at(i); }
  bool given(std::size_t i) const { return values_.at(i) != nullptr; }
  const Signature& signature() const { return *signature_; }

  // Converts parameter i, which must have been given (a required parameter,
  // or one checked with given()). Conv: PyObject* -> Result<T>.
  template <class Conv>
  auto required(std::size_t i, Conv&& conv) const -> std::invoke_result_t<Conv&, PyObject*> {
    PyObject* value = values_.at(i);
    if (value == nullptr) throw InternalFailure("argument bound without a value");
    return named(i, conv(value));
  }

  // Parameter i with default None (none_default): omitted or None gives nullopt.
  template <class Conv>
  auto optional(std::size_t i, Conv&& conv) const
      -> Result<std::optional<typename std::invoke_result_t<Conv&, PyObject*>::value_type>> {
    using T = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
    expect_default(i, Default::kNone);
    PyObject* value = values_.at(i);
    if (value == nullptr || value == Py_None) return std::optional<T>();
    auto converted = named(i, conv(value));
    if (!converted) return std::unexpected(std::move(converted).error());
    return std::optional<T>(std::move(*converted));
  }

  // Parameter i with a default other than None (value_default): omitted gives `fallback`;
  // None goes through the conversion, which refuses it.
  template <class Conv, class T>
  auto or_default(std::size_t i, Conv&& conv, T fallback) const
      -> Result<typename std::invoke_result_t<Conv&, PyObject*>::value_type> {
    using V = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
    expect_default(i, Default::kValue);
    PyObject* value = values_.at(i);
    if (value == nullptr) return static_cast<V>(std::move(fallback));
    return named(i, conv(value));
  }

  // Applies the argument-name rule to the error of parameter i's conversion;
  // for conversions done by hand.
  template <class T>
  Result<T> named(std::size_t i, Result<T> result) const {
    if (result) return result;
    return std::unexpected(argument_error(signature_->params[i].name, std::move(result).error()));
  }

 private:
  friend class Binder;
  // optional() serves only None defaults and or_default() only other
  // defaults; a mismatch would accept None where it must be refused.
  void expect_default(std::size_t i, Default fallback) const {
    if (signature_->params[i].fallback != fallback) {
      throw InternalFailure("argument accessor does not match the parameter's default");
    }
  }

  const Signature* signature_;
  std::array<PyObject*, kMaxParams> values_{};
};

// Binds a vectorcall / METH_FASTCALL|METH_KEYWORDS call: `nargsf` as the
// interpreter passes it, `kwnames` a tuple of keyword names or nullptr.
Result<BoundArgs> bind(const Signature& signature, PyObject* const* args, std::size_t nargsf,
                       PyObject* kwnames);
// Binds a tp_new / METH_VARARGS|METH_KEYWORDS call: a tuple and a dict or nullptr.
Result<BoundArgs> bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// A string literal as a template argument.
template <std::size_t N>
struct FixedString {
  char data[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, data); }
  static constexpr std::size_t size() { return N - 1; }
};

namespace detail {
template <FixedString Name, FixedString Sig, FixedString Doc>
struct SignatureDoc {
  static constexpr auto text = [] {
    constexpr std::string_view separator = "\n--\n\n";
    std::array<char, Name.size() + Sig.size() + separator.size() + Doc.size() + 1> out{};
    auto it = std::copy_n(Name.data, Name.size(), out.begin());
    it = std::copy_n(Sig.data, Sig.size(), it);
    it = std::copy(separator.begin(), separator.end(), it);
    std::copy_n(Doc.data, Doc.size(), it);
    return out;
  }();
};
}  // namespace detail

// "{Name}{Sig}\n--\n\n{Doc}" with static storage, for PyMethodDef::ml_doc.
template <FixedString Name, FixedString Sig, FixedString Doc = "">
inline constexpr const char* signature_doc = detail::SignatureDoc<Name, Sig, Doc>::text.data();

// The same composition at run time (type docs, which the interpreter copies).
std::string compose_signature_doc(std::string_view name, std::string_view signature, std::string_view doc);

}  // namespace zorbe::python
