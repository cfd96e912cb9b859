// The argument binder's texts, as one table run through both calling
// conventions (vectorcall and tuple/dict).
#include "zorbe/python/binder.h"

#include <gtest/gtest.h>

#include <format>
#include <string>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::eval;

// f(a, b, c=None, d=5)
constexpr Param kFParams[] = {required("a"), required("b"), none_default("c"), value_default("d", "5")};
// The first string is the class name, empty for a plain function: messages then begin with `f()`
// rather than `Cls.f()`.
constexpr Signature kF{"", "f", kFParams};
// Cls.m(a, b, c)
constexpr Param kMParams[] = {required("a"), required("b"), required("c")};
constexpr Signature kM{"Cls", "m", kMParams};
// Cls.one(a)
constexpr Param kOneParams[] = {required("a")};
constexpr Signature kOne{"Cls", "one", kOneParams};
// Cls.__new__()
constexpr Signature kNew{"Cls", "__new__", {}};

// "a=1 b=2 c=- d=-": what was bound, `-` for omitted.
Result<Ref> show_bound(const BoundArgs& bound) {
  std::string out;
  for (std::size_t i = 0; i < bound.signature().params.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::format("{}=", bound.signature().params[i].name);
    // Being given is separate from being None: `f(1, d=None, b=2)` shows `d=None`, while the
    // omitted `c` shows `-`.
    if (!bound.given(i)) {
      out += '-';
      continue;
    }
    // `repr` lives to the end of the iteration because `text` is a view that owns no storage and
    // is read after the conversion.
    ZORBE_PY_TRY(Ref repr, check(PyObject_Repr(bound[i])));
    ZORBE_PY_TRY(std::string_view text, to_string_view(repr.get()));
    out += text;
  }
  return new_str(out);
}

// The vectorcall side: keyword values follow the positional ones in `args`, and `kwnames` holds
// their names or is null. An error from bind() or show_bound() leaves the lambda as a Result,
// which guard() turns into the raised Python exception.
template <const Signature& Sig>
PyObject* fast(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(BoundArgs bound, bind(Sig, args, static_cast<std::size_t>(nargsf), kwnames));
    return show_bound(bound);
  });
}

// The tuple/dict side of the same check; `kwargs` is null when the call has no keywords. Both
// templates end in show_bound(), so any difference in the text comes from the binding.
template <const Signature& Sig>
PyObject* tuple_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(BoundArgs bound, bind(Sig, args, kwargs));
    return show_bound(bound);
  });
}

template <const Signature& Sig>
PyMethodDef fast_def() {
  // The function takes more arguments than PyCFunction declares. CPython picks the real signature
  // from the flags, so the flags must agree with the function behind the cast; the step through
  // `void (*)()` keeps compilers from warning about the mismatch.
  return {"fast", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast<Sig>)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

template <const Signature& Sig>
PyMethodDef tuple_dict_def() {
  return {"tuple_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tuple_dict<Sig>)),
          METH_VARARGS | METH_KEYWORDS, nullptr};
}

// For each signature its vectorcall and its tuple/dict function.
PyMethodDef defs[] = {fast_def<kF>(),   tuple_dict_def<kF>(),   fast_def<kM>(),   tuple_dict_def<kM>(),
                      fast_def<kOne>(), tuple_dict_def<kOne>(), fast_def<kNew>(), tuple_dict_def<kNew>()};

// `call` is a Python expression; `expected` is the text of its result or, when it raises, the
// exception's class and message.
struct Case {
  const char* call;
  const char* expected;
};

// The texts Python callers see for argument binding.
constexpr Case kCases[] = {
    // Binding by position, by keyword, and omitted defaults.
    {"f(1, 2)", "a=1 b=2 c=- d=-"},
    {"f(1, 2, 3, 4)", "a=1 b=2 c=3 d=4"},
    {"f(b=2, a=1)", "a=1 b=2 c=- d=-"},
    {"f(1, d=None, b=2)", "a=1 b=2 c=- d=None"},
    {"f(1, 2, c=None)", "a=1 b=2 c=None d=-"},
    // Missing arguments: one, two, three names.
    {"f()", "TypeError: f() missing 2 required positional arguments: 'a' and 'b'"},
    {"f(1)", "TypeError: f() missing 1 required positional argument: 'b'"},
    {"f(b=1, c=2)", "TypeError: f() missing 1 required positional argument: 'a'"},
    {"m()", "TypeError: Cls.m() missing 3 required positional arguments: 'a', 'b', and 'c'"},
    {"m(1)", "TypeError: Cls.m() missing 2 required positional arguments: 'b' and 'c'"},
    {"m(c=1)", "TypeError: Cls.m() missing 2 required positional arguments: 'a' and 'b'"},
    {"one()", "TypeError: Cls.one() missing 1 required positional argument: 'a'"},
    // Unknown and repeated keywords.
    {"f(1, 2, e=3)", "TypeError: f() got an unexpected keyword argument 'e'"},
    {"f(1, 2, A=3)", "TypeError: f() got an unexpected keyword argument 'A'"},
    {"f(1, 2, a=3)", "TypeError: f() got multiple values for argument 'a'"},
    {"m(1, 2, 3, b=4)", "TypeError: Cls.m() got multiple values for argument 'b'"},
    {"one(1, zz=1)", "TypeError: Cls.one() got an unexpected keyword argument 'zz'"},
    {"new(x=1)", "TypeError: Cls.__new__() got an unexpected keyword argument 'x'"},
    // Too many positional arguments: all required, or with defaults.
    {"m(1, 2, 3, 4)", "TypeError: Cls.m() takes 3 positional arguments but 4 were given"},
    {"one(1, 2)", "TypeError: Cls.one() takes 1 positional arguments but 2 were given"},
    {"new(1)", "TypeError: Cls.__new__() takes 0 positional arguments but 1 was given"},
    {"new(1, 2)", "TypeError: Cls.__new__() takes 0 positional arguments but 2 were given"},
    {"f(1, 2, 3, 4, 5)", "TypeError: f() takes from 2 to 4 positional arguments but 5 were given"},
    // Too many positionals is reported before keyword problems.
    {"m(1, 2, 3, 4, zz=1)", "TypeError: Cls.m() takes 3 positional arguments but 4 were given"},
    // Keyword problems are reported before missing arguments.
    {"f(zz=1)", "TypeError: f() got an unexpected keyword argument 'zz'"},
    {"new()", ""},
};

// The parameter picks the calling convention: true for vectorcall, false for tuple/dict.
class BinderTest : public EmbeddedPythonTest, public ::testing::WithParamInterface<bool> {};

// Runs the whole table against one convention. The Python names `f`, `m`, `one` and `new` exist
// only in `names`; the `Cls.m()` in the messages comes from the Signature, since the function
// objects themselves are called "fast" or "tuple_dict".
TEST_P(BinderTest, TextsOfEveryBindingError) {
  bool vectorcall = GetParam();
  testing::Names names;
  // Owns the function objects, as `names` is given bare pointers; it must live until the last
  // eval().
  std::vector<Ref> keep;
  const char* short_names[] = {"f", "m", "one", "new"};
  for (std::size_t k = 0; k < 4; ++k) {
    // `defs` holds pairs, vectorcall first, in the order of `short_names`. For `m`, k is 1, which
    // gives index 2 for vectorcall and 3 for tuple/dict. A new signature needs its pair at the
    // matching place and a larger loop bound.
    PyMethodDef* def = &defs[2 * k + (vectorcall ? 0 : 1)];
    // The function object keeps the pointer to `def` rather than a copy, which works because
    // `defs` has static storage.
    keep.push_back(Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr)));
    ASSERT_TRUE(keep.back());
    names.emplace_back(short_names[k], keep.back().get());
  }
  for (const Case& c : kCases) {
    // A mismatch does not stop the loop, so one run reports every wrong row, each with its call.
    EXPECT_EQ(eval(c.call, names), c.expected) << c.call;
  }
}

INSTANTIATE_TEST_SUITE_P(BothConventions, BinderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Vectorcall" : "TupleDict"; });

// Each way of declaring a parameter has its own accessor: required(), optional() for a None
// default, or_default() for a literal. Using the wrong one is a mistake in the binding code, so it
// throws InternalFailure instead of returning a Python error. The call binds a=1 and b=2 and
// leaves `c` and `d` out.
TEST_F(EmbeddedPythonTest, AccessorsMustMatchTheDeclaredDefault) {
  Ref args = Ref::steal(Py_BuildValue("(ii)", 1, 2));
  auto bound = bind(kF, args.get(), nullptr);
  ASSERT_TRUE(bound.has_value());
  EXPECT_THROW((void)bound->optional(kF.arg("d"), to_i64), InternalFailure);
  EXPECT_THROW((void)bound->or_default(kF.arg("c"), to_i64), InternalFailure);
  EXPECT_THROW((void)bound->required(kF.arg("c"), to_i64), InternalFailure);
  // The 5 comes from the literal text "5" in the signature, passed through the same converter as a
  // given argument.
  EXPECT_EQ(*bound->or_default(kF.arg("d"), to_i64), 5);
  // Two layers: the Result succeeded, and the optional inside it is empty because `c` was omitted.
  EXPECT_FALSE(bound->optional(kF.arg("c"), to_i64)->has_value());
  EXPECT_EQ(*bound->required(kF.arg("b"), to_i64), 2);
}

// g(n=-3, x=1.7, flag=True, off=False, s='text', t="more")
constexpr Param kLiteralParams[] = {value_default("n", "-3"),       value_default("x", "1.7"),
                                    value_default("flag", "True"),  value_default("off", "False"),
                                    value_default("s", "'text'"),   value_default("t", "\"more\"")};
constexpr Signature kLiterals{"", "g", kLiteralParams};

// Nothing is passed, so every value read here comes from the default's text. The literals cover a
// negative integer, a float, both booleans and strings in either quote style, whose quotes are not
// part of the value.
TEST_F(EmbeddedPythonTest, OmittedValueDefaultsAreTheirLiterals) {
  Ref args = Ref::steal(PyTuple_New(0));
  auto bound = bind(kLiterals, args.get(), nullptr);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound->or_default(kLiterals.arg("n"), to_i64), -3);
  EXPECT_EQ(*bound->or_default(kLiterals.arg("x"), to_f64), 1.7);
  EXPECT_EQ(*bound->or_default(kLiterals.arg("flag"), to_bool), true);
  EXPECT_EQ(*bound->or_default(kLiterals.arg("off"), to_bool), false);
  EXPECT_EQ(*bound->or_default(kLiterals.arg("s"), to_string), "text");
  EXPECT_EQ(*bound->or_default(kLiterals.arg("t"), to_string), "more");
  // A literal that is no value of the conversion's type is the binding's fault.
  EXPECT_THROW((void)bound->or_default(kLiterals.arg("n"), to_u64), InternalFailure);
  // 1.7 is no integer, 'text' is no number and True is no string, just as -3 above does not fit an
  // unsigned type.
  EXPECT_THROW((void)bound->or_default(kLiterals.arg("x"), to_i64), InternalFailure);
  EXPECT_THROW((void)bound->or_default(kLiterals.arg("s"), to_f64), InternalFailure);
  EXPECT_THROW((void)bound->or_default(kLiterals.arg("flag"), to_string), InternalFailure);
}

// Cls.noargs(), Cls.__new__(a, b=None), h() and the callables above.
constexpr Signature kNoArgs{"Cls", "noargs", {}};
constexpr Param kNewWithParams[] = {required("a"), none_default("b")};
constexpr Signature kNewWith{"Cls", "__new__", kNewWithParams};
constexpr Signature kH{"", "h", {}};

// The signature text is derived from the same Param arrays that drive binding, so help() and the
// binder cannot drift apart.
TEST(SignatureDocTest, TextSignaturesComeFromTheParameters) {
  EXPECT_STREQ(text_signature_of<kF>, "(a, b, c=None, d=5)");
  // A class name adds `$self`, CPython's mark for the bound first parameter; `__new__` below is
  // the exception and gets none.
  EXPECT_STREQ(text_signature_of<kM>, "($self, a, b, c)");
  EXPECT_STREQ(text_signature_of<kNoArgs>, "($self)");
  EXPECT_STREQ(text_signature_of<kNew>, "()");
  EXPECT_STREQ(text_signature_of<kNewWith>, "(a, b=None)");
  // Defaults appear exactly as written, including each string's own quote style.
  EXPECT_STREQ(text_signature_of<kLiterals>, "(n=-3, x=1.7, flag=True, off=False, s='text', t=\"more\")");
  // The `)\n--\n\n` sequence is what CPython looks for to split signature from doc; the name
  // before it is the bare method name, without the class.
  EXPECT_STREQ(doc_of<kM>, "m($self, a, b, c)\n--\n\n");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the
  // template's comma.
  EXPECT_STREQ((doc_of<kH, "Doc text.">), "h()\n--\n\nDoc text.");
  EXPECT_STREQ((doc_of<kF, "Doc.">), (signature_doc<"f", "(a, b, c=None, d=5)", "Doc.">));
}

TEST(SignatureDocTest, ComposesTheSignatureForm) {
  EXPECT_STREQ((signature_doc<"enqueue", "($self, name, input_ipc, metadata=None)">),
               "enqueue($self, name, input_ipc, metadata=None)\n--\n\n");
  EXPECT_STREQ((signature_doc<"g", "(sources)", "Doc text.">), "g(sources)\n--\n\nDoc text.");
  // The run-time counterpart, used by new_heap_type(), must give the same layout as the
  // compile-time form.
  EXPECT_EQ(compose_signature_doc("C", "(a=1)", "Doc."), "C(a=1)\n--\n\nDoc.");
}

// Never called by the test, which reads only the attributes of the functions built on it.
PyObject* noop(PyObject*, PyObject*) { return Py_NewRef(Py_None); }

PyMethodDef doc_defs[] = {
    {"g", &noop, METH_NOARGS, signature_doc<"g", "(sources)", "Doc text.">},
    {"h", &noop, METH_NOARGS, signature_doc<"h", "()">},
};

// Checks the composed text against the interpreter itself: CPython must recognise the marker, hand
// the part in parentheses to `__text_signature__` and leave the rest as `__doc__`. For `h` nothing
// is left after the marker, so its doc is None rather than an empty string.
TEST_F(EmbeddedPythonTest, SignatureDocGivesTextSignatureAndDoc) {
  Ref g = Ref::steal(PyCFunction_NewEx(&doc_defs[0], nullptr, nullptr));
  Ref h = Ref::steal(PyCFunction_NewEx(&doc_defs[1], nullptr, nullptr));
  testing::Names names = {{"g", g.get()}, {"h", h.get()}};
  EXPECT_EQ(eval("g.__text_signature__", names), "(sources)");
  EXPECT_EQ(eval("g.__doc__", names), "Doc text.");
  EXPECT_EQ(eval("h.__text_signature__", names), "()");
  EXPECT_EQ(eval("h.__doc__", names), "None");
}

}  // namespace
}  // namespace zorbe::python
