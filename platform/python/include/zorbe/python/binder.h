// The argument binder: one declaration per Python-visible callable states
// its parameter names and defaults once; from it come the binding of
// positional and keyword arguments, every argument-count and keyword error
// text, the text signature, and the values of omitted arguments.
//
//   constexpr python::Param kPollNextParams[] = {
//       python::required("call_id"), python::none_default("cursor"), python::value_default("poll_count", "0")};
//   constexpr python::Signature kPollNext{"RemoteCallClient", "poll_next", kPollNextParams};
//
//   // In the METH_FASTCALL | METH_KEYWORDS function:
//   ZORBE_PY_TRY(python::BoundArgs args, python::bind(kPollNext, args, nargsf, kwnames));
//   ZORBE_PY_TRY(std::string id, args.required(kPollNext.arg("call_id"), python::to_string));
//   ZORBE_PY_TRY(auto cursor, args.optional(kPollNext.arg("cursor"), python::to_string));
//   ZORBE_PY_TRY(std::uint64_t n, args.or_default(kPollNext.arg("poll_count"), python::to_u64));
//
//   // In the PyMethodDef: "poll_next($self, call_id, cursor=None, poll_count=0)\n--\n\n"
//   {"poll_next", ..., METH_FASTCALL | METH_KEYWORDS, python::doc_of<kPollNext>},
//   // For a class (ClassSpec::text_signature) or a doc written elsewhere:
//   python::text_signature_of<kNew>    // "(endpoint, metadata=None, ...)"
//
// Kinds of callable, from the Signature: owner empty, a module function
// "(a, b)"; name "__new__", a constructor "(a, b)" (the class's text
// signature); otherwise a method "($self, a, b)". A Signature, and the array
// of Params it refers to, are constexpr objects at namespace scope: bound
// arguments and docs point into them.
//
// Parameters. Every parameter may be given by position or by keyword, in list
// order; there are no positional-only or keyword-only parameters.
//   required(name)            no default; read with required()
//   none_default(name)        default None, shown "name=None"; omitted or an
//                             explicit None reads as nullopt with optional()
//   value_default(name, text) default written as the Python literal `text`
//                             ("0", "-1", "1.7", "True", "False", "'s'",
//                             "\"s\""), shown "name=text"; read with
//                             or_default(), which gives the literal's value
//                             when omitted and passes an explicit None to the
//                             conversion (which refuses it)
// arg("name") finds a parameter at compile time: a name not in the list does
// not compile. It needs the Signature as a constant: a helper shared by
// several callables takes it as `template <const python::Signature& S>`. An
// accessor that does not match the parameter's kind, or a literal that is
// not a value of the conversion's type, is an internal failure (a fault of
// the binding, not of the caller).
//
// Binding code (native/, the volume bindings) lives in
// `zorbe::<component>::py`, apart from the component's own namespace.
//
// Texts, with "{f}" the callable's display name ("{owner}.{name}()" or "{name}()"):
//   "{f} missing {n} required positional argument(s): 'a', 'b', and 'c'"
//   "{f} got an unexpected keyword argument '{kw}'"
//   "{f} got multiple values for argument '{kw}'"
//   "{f} takes {n} positional arguments but {k} was/were given"
//   "{f} takes from {min} to {n} positional arguments but {k} was/were given"
// A TypeError raised while converting an argument is replaced by
// TypeError "argument '{name}': {message}" with the original as __cause__;
// errors of other classes pass unchanged.
//
// Docs have CPython's signature form, "{name}{signature}\n--\n\n{doc}", from
// which the interpreter derives `__text_signature__` and `__doc__`.
// signature_doc<Name, Sig, Doc> composes one by hand (for callables without
// a Signature).
//
// Thread safety: bind and the conversions need the interpreter lock. A
// Signature is an immutable constant.
#ifndef ZORBE_PYTHON_BINDER_H_
#define ZORBE_PYTHON_BINDER_H_

#include <Python.h>

#include <algorithm>
#include <array>
#include <charconv>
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
  std::string_view literal;  // the default as written in the signature: "None", "0", ...; empty when required
};

namespace detail {
// A string literal: single or double quotes, with no quote or backslash
// inside.
constexpr bool is_quoted(std::string_view text) {
  if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"')) return false;
  return text.substr(1, text.size() - 2).find_first_of("'\"\\") == std::string_view::npos;
}

// Python literals a value default may be written as: a decimal integer or
// number with an optional sign, True, False, or a string literal.
constexpr bool is_default_literal(std::string_view text) {
  if (text == "True" || text == "False" || is_quoted(text)) return true;
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}
}  // namespace detail

consteval Param required(std::string_view name) { return {name, Default::kRequired, {}}; }
consteval Param none_default(std::string_view name) { return {name, Default::kNone, "None"}; }
consteval Param value_default(std::string_view name, std::string_view literal) {
  if (!detail::is_default_literal(literal)) throw "value_default: not a supported Python literal";
  return {name, Default::kValue, literal};
}

inline constexpr std::size_t kMaxParams = 16;

// A parameter of a Signature, found by name at compile time.
struct Arg {
  std::size_t index;
};

struct Signature {
  std::string_view owner;  // class name for methods and constructors; empty for module functions
  std::string_view name;   // function or method name; "__new__" for constructors
  std::span<const Param> params;

  // "{owner}.{name}()" or "{name}()".
  std::string display_name() const;

  // The parameter called `param_name`; not a constant expression (so a
  // compile error) when there is none.
  consteval Arg arg(std::string_view param_name) const {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].name == param_name) return Arg{i};
    }
    throw "Signature::arg: no parameter of that name";
  }

  constexpr bool is_method() const { return !owner.empty() && name != "__new__"; }

  // "(a, b=None, c=0)", with "$self, " first for a method.
  constexpr std::size_t text_signature_size() const {
    std::size_t size = 2 + (is_method() ? (params.empty() ? 5 : 7) : 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      size += (i > 0 ? 2 : 0) + params[i].name.size();
      if (params[i].fallback != Default::kRequired) size += 1 + params[i].literal.size();
    }
    return size;
  }
  template <class Out>
  constexpr Out write_text_signature(Out out) const {
    auto put = [&out](std::string_view text) {
      for (char c : text) *out++ = c;
    };
    put("(");
    if (is_method()) put(params.empty() ? "$self" : "$self, ");
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i > 0) put(", ");
      put(params[i].name);
      if (params[i].fallback != Default::kRequired) {
        put("=");
        put(params[i].literal);
      }
    }
    put(")");
    return out;
  }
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
  PyObject* operator[](Arg arg) const { return values_.at(arg.index); }
  bool given(std::size_t i) const { return values_.at(i) != nullptr; }
  bool given(Arg arg) const { return given(arg.index); }
  const Signature& signature() const { return *signature_; }

  // Converts a parameter that must have been given (a required parameter,
  // or one checked with given()). Conv: PyObject* -> Result<T>.
  template <class Conv>
  auto required(Arg arg, Conv&& conv) const -> std::invoke_result_t<Conv&, PyObject*> {
    PyObject* value = values_.at(arg.index);
    if (value == nullptr) throw InternalFailure("argument bound without a value");
    return named(arg, conv(value));
  }

  // A parameter with default None (none_default): omitted or None gives nullopt.
  template <class Conv>
  auto optional(Arg arg, Conv&& conv) const
      -> Result<std::optional<typename std::invoke_result_t<Conv&, PyObject*>::value_type>> {
    using T = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
    expect_default(arg, Default::kNone);
    PyObject* value = values_.at(arg.index);
    if (value == nullptr || value == Py_None) return std::optional<T>();
    auto converted = named(arg, conv(value));
    if (!converted) return std::unexpected(std::move(converted).error());
    return std::optional<T>(std::move(*converted));
  }

  // A parameter with a value default (value_default): omitted gives the
  // value of its literal; None goes through the conversion, which refuses it.
  template <class Conv>
  auto or_default(Arg arg, Conv&& conv) const -> Result<typename std::invoke_result_t<Conv&, PyObject*>::value_type> {
    using V = typename std::invoke_result_t<Conv&, PyObject*>::value_type;
    expect_default(arg, Default::kValue);
    PyObject* value = values_.at(arg.index);
    if (value == nullptr) return literal_value<V>(signature_->params[arg.index]);
    return named(arg, conv(value));
  }

  // Applies the argument-name rule to the error of a parameter's conversion;
  // for conversions done by hand.
  template <class T>
  Result<T> named(Arg arg, Result<T> result) const {
    if (result) return result;
    return std::unexpected(argument_error(signature_->params[arg.index].name, std::move(result).error()));
  }

 private:
  friend class Binder;
  // optional() serves only None defaults and or_default() only other
  // defaults; a mismatch would accept None where it must be refused.
  void expect_default(Arg arg, Default fallback) const {
    if (arg.index >= signature_->params.size() || signature_->params[arg.index].fallback != fallback) {
      throw InternalFailure("argument accessor does not match the parameter's default");
    }
  }

  // The value of a parameter's default literal as a V.
  template <class V>
  static V literal_value(const Param& param) {
    std::string_view text = param.literal;
    if constexpr (std::is_same_v<V, bool>) {
      if (text == "True" || text == "False") return text == "True";
    } else if constexpr (std::is_arithmetic_v<V>) {
      V out{};
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
      if (error == std::errc() && end == text.data() + text.size()) return out;
    } else if constexpr (std::is_constructible_v<V, std::string_view>) {
      if (detail::is_quoted(text)) return V(text.substr(1, text.size() - 2));
    }
    throw InternalFailure("default of parameter '" + std::string(param.name) + "' does not fit its conversion");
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
template <const Signature& S>
struct TextSignature {
  static constexpr auto text = [] {
    std::array<char, S.text_signature_size() + 1> out{};
    S.write_text_signature(out.begin());
    return out;
  }();
};

template <const Signature& S, FixedString Doc>
struct DocOf {
  static constexpr auto text = [] {
    constexpr std::string_view separator = "\n--\n\n";
    std::array<char, S.name.size() + S.text_signature_size() + separator.size() + Doc.size() + 1> out{};
    auto it = std::copy(S.name.begin(), S.name.end(), out.begin());
    it = S.write_text_signature(it);
    it = std::copy(separator.begin(), separator.end(), it);
    std::copy_n(Doc.data, Doc.size(), it);
    return out;
  }();
};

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

// The text signature of S, "(a, b=None)" ("($self, a)" for a method), with
// static storage: for ClassSpec::text_signature.
template <const Signature& S>
inline constexpr const char* text_signature_of = detail::TextSignature<S>::text.data();

// "{name}{text signature}\n--\n\n{Doc}" of S with static storage, for
// PyMethodDef::ml_doc.
template <const Signature& S, FixedString Doc = "">
inline constexpr const char* doc_of = detail::DocOf<S, Doc>::text.data();

// "{Name}{Sig}\n--\n\n{Doc}" with static storage, for PyMethodDef::ml_doc.
template <FixedString Name, FixedString Sig, FixedString Doc = "">
inline constexpr const char* signature_doc = detail::SignatureDoc<Name, Sig, Doc>::text.data();

// The same composition at run time (type docs, which the interpreter copies).
std::string compose_signature_doc(std::string_view name, std::string_view signature, std::string_view doc);

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_BINDER_H_
