/*
 * Matches the arguments of one native call to the parameters of a Signature and reports mismatches
 * as TypeErrors worded like the interpreter's own. Both bind functions drive a Binder in a fixed
 * order: positional values fill slots from the left, keywords then fill slots by name, and finish
 * checks that the required slots are set. The order matters because positional writes its slots
 * unconditionally, while keyword treats a non-null slot as already given. The slots hold the
 * caller's pointers with no reference taken here, so the argument array, tuple or dict must
 * outlive their use.
 */
#include "zorbe/python/binder.h"

#include <format>
#include <string>
#include <vector>

namespace zorbe::python {
namespace {

std::string_view was_were(std::size_t count) { return count == 1 ? "was" : "were"; }

std::size_t required_count(const Signature& signature) {
  std::size_t count = 0;
  for (const Param& p : signature.params) count += p.fallback == Default::kRequired ? 1 : 0;
  return count;
}

// The verb follows the number given, not the number accepted. With one required and one optional
// parameter, three values give "f() takes from 1 to 2 positional arguments but 3 were given".
Error too_many_positional(const Signature& signature, std::size_t given) {
  std::size_t max = signature.params.size();
  std::size_t min = required_count(signature);
  if (min == max) {
    return Error::type_error(std::format("{} takes {} positional arguments but {} {} given",
                                         signature.display_name(), max, given, was_were(given)));
  }
  return Error::type_error(std::format("{} takes from {} to {} positional arguments but {} {} given",
                                       signature.display_name(), min, max, given, was_were(given)));
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        // Three names give 'a', 'b', and 'c': the last separator carries the "and", after a comma.
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += std::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

std::string Signature::display_name() const {
  if (owner.empty()) return std::format("{}()", name);
  return std::format("{}.{}()", owner, name);
}

Error argument_error(std::string_view name, Error error) {
  // The test is for exactly TypeError, so a subclass of it, or an OverflowError from a range
  // check, passes through without the argument's name.
  if (!error.is_exactly(PyExc_TypeError)) return error;
  Error renamed = Error::type_error(std::format("argument '{}': {}", name, error.message()));
  // The original error stays reachable from Python as `__cause__`.
  renamed.set_cause(error);
  return renamed;
}

std::string compose_signature_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  // The "--" line is the marker by which CPython splits `__text_signature__` from `__doc__`; it
  // also expects the text to begin with the object's own name.
  return std::format("{}{}\n--\n\n{}", name, signature, doc);
}

// Fills a BoundArgs; the two calling conventions share every rule.
class Binder {
 public:
  // Keeps a reference to the signature, which must outlive the Binder. The size check here is what
  // lets the other methods index the slots by parameter number without a further bound check.
  explicit Binder(const Signature& signature) : out_(signature), signature_(signature) {
    if (signature.params.size() > kMaxParams) throw InternalFailure("too many parameters in a signature");
  }

  Result<void> positional(PyObject* const* args, std::size_t count) {
    // Checked before the first write, so the loop cannot run past the parameters.
    if (count > signature_.params.size()) return std::unexpected(too_many_positional(signature_, count));
    for (std::size_t i = 0; i < count; ++i) out_.values_[i] = args[i];
    return {};
  }

  Result<void> keyword(PyObject* name, PyObject* value) {
    std::string text;
    if (PyUnicode_Check(name)) {
      // A name that has no UTF-8 form, such as one with a lone surrogate, fails with the
      // interpreter's encoding error.
      ZORBE_PY_TRY(text, utf8(name));
    } else {
      // Only reachable through a direct tp_new call with a non-str key.
      Ref str = Ref::steal(PyObject_Str(name));
      if (!str) return std::unexpected(Error::fetch());
      ZORBE_PY_TRY(text, utf8(str.get()));
      // Refused even if its text equals a parameter name. Returning here also ends the caller's
      // dict walk, which matters because PyObject_Str may have run Python code that changed the
      // dict.
      return std::unexpected(unexpected_keyword(text));
    }
    for (std::size_t i = 0; i < signature_.params.size(); ++i) {
      if (signature_.params[i].name != text) continue;
      // For f(1, a=2), positional has already filled slot 0, so the keyword 'a' finds it non-null
      // and fails.
      if (out_.values_[i] != nullptr) {
        return std::unexpected(Error::type_error(
            std::format("{} got multiple values for argument '{}'", signature_.display_name(), text)));
      }
      out_.values_[i] = value;
      return {};
    }
    return std::unexpected(unexpected_keyword(text));
  }

  // Gathers the missing names first so that one error reports them together, as in "f() missing 2
  // required positional arguments: 'a' and 'b'". An optional parameter that was not given keeps
  // its null slot.
  Result<BoundArgs> finish() {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < signature_.params.size(); ++i) {
      if (signature_.params[i].fallback == Default::kRequired && out_.values_[i] == nullptr) {
        missing.push_back(signature_.params[i].name);
      }
    }
    if (!missing.empty()) {
      return std::unexpected(Error::type_error(std::format(
          "{} missing {} required positional {}: {}", signature_.display_name(), missing.size(),
          missing.size() == 1 ? "argument" : "arguments", join_names(missing))));
    }
    return out_;
  }

 private:
  static Result<std::string> utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return std::unexpected(Error::fetch());
    return std::string(data, static_cast<std::size_t>(size));
  }

  Error unexpected_keyword(std::string_view name) const {
    return Error::type_error(
        std::format("{} got an unexpected keyword argument '{}'", signature_.display_name(), name));
  }

  BoundArgs out_;
  const Signature& signature_;
};

Result<BoundArgs> bind(const Signature& signature, PyObject* const* args, std::size_t nargsf,
                       PyObject* kwnames) {
  Binder binder(signature);
  // The raw count may carry the vectorcall offset flag in its top bit; the macro strips it.
  std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  ZORBE_PY_CHECK(binder.positional(args, nargs));
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in the same array: for f(1, 2, c=3), nargs is 2
      // and the value of c is args[2].
      ZORBE_PY_CHECK(binder.keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)]));
    }
  }
  return binder.finish();
}

// The tuple and dict convention, as used by tp_new. Either object may be null, which counts as no
// arguments of that kind.
Result<BoundArgs> bind(const Signature& signature, PyObject* args, PyObject* kwargs) {
  Binder binder(signature);
  if (args != nullptr) {
    ZORBE_PY_CHECK(binder.positional(PySequence_Fast_ITEMS(args), static_cast<std::size_t>(PyTuple_GET_SIZE(args))));
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) ZORBE_PY_CHECK(binder.keyword(key, value));
  }
  return binder.finish();
}

}  // namespace zorbe::python
