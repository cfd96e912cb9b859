// Converter texts as seen by Python callers: each converter behind a
// one-parameter function `convert(value)`, so TypeErrors carry the
// "argument 'value': " prefix exactly as real callables do.
#include "zorbe/python/convert.h"

#include <gtest/gtest.h>

#include <format>
#include <string>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/guard.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::Names;
using testing::run;

// The show() overloads turn a converted C++ value into the text that the table compares. The
// composite ones call show() on their parts, down to these scalars.
std::string show(const std::string& v) { return v; }
// Without this overload a bool would promote to int and print as 1 or 0.
std::string show(bool v) { return v ? "True" : "False"; }
std::string show(std::uint32_t v) { return std::to_string(v); }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::int32_t v) { return std::to_string(v); }
std::string show(std::int64_t v) { return std::to_string(v); }
// A whole number prints without a fraction: 3.0 gives "3", as the `f64` rows expect.
std::string show(double v) { return std::format("{}", v); }
template <class T>
std::string show(const std::optional<T>& v) {
  // None needs a text of its own, so that an empty optional differs from an empty string.
  return v ? show(*v) : "<none>";
}
template <class A, class B>
std::string show(const std::pair<A, B>& v) {
  return std::format("({}, {})", show(v.first), show(v.second));
}
template <class... T>
std::string show(const std::tuple<T...>& v) {
  std::string out = "(";
  // Each item is followed by a semicolon, so ('a', 5, True) becomes "(a;5;True;)" and an empty
  // item would still be visible.
  std::apply([&](const auto&... items) { ((out += show(items) + ";"), ...); }, v);
  return out + ")";
}
// Has to stay below the pair overload: for elements of std types, argument-dependent lookup
// searches only namespace std, so the call inside finds just the overloads declared above it.
template <class T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (const T& item : v) out += show(item) + ";";
  return out + "]";
}

constexpr Param kValueParam[] = {required("value")};
constexpr Signature kConvert{"", "convert", kValueParam};

// Makes one Python function per converter. The argument is bound to `value`, converted by `Conv`,
// rendered by show() and returned as a str; an error at any step goes through guard() and is
// raised in the caller.
template <auto Conv>
PyObject* convert_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(BoundArgs bound, bind(kConvert, args, static_cast<std::size_t>(nargsf), kwnames));
    ZORBE_PY_TRY(auto value, bound.required(kConvert.arg("value"), Conv));
    return new_str(show(value));
  });
}

// Three different converters, one per position; a tuple of another length is refused with a
// ValueError.
Result<std::tuple<std::string, std::uint32_t, bool>> to_triple(PyObject* o) {
  return to_tuple(o, to_string, to_u32, to_bool);
}
// converter<>() needs a plain function of one object, so to_vec() gets its element converter here.
Result<std::vector<std::uint64_t>> to_u64_vec(PyObject* o) { return to_vec(o, to_u64); }
Result<std::optional<std::int64_t>> to_optional_i64(PyObject* o) { return optional(to_i64)(o); }
// The file-system bytes of a path, non-ASCII bytes written as \xNN.
Result<std::string> to_escaped_path(PyObject* o) {
  ZORBE_PY_TRY(std::string bytes, to_path(o));
  std::string out;
  for (unsigned char c : bytes) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::format("\\x{:02x}", c);
  return out;
}
// A converter whose failures are not TypeErrors.
Result<std::string> to_refused(PyObject* o) {
  // Only the object True gives the RuntimeError; all other input gives the ValueError. Both must
  // reach the caller without the argument prefix.
  if (o == Py_True) return std::unexpected(Error::runtime_error("refused at runtime"));
  return std::unexpected(Error::value_error("refused value"));
}

// `function` is stored under a type without the keyword-names parameter; it has to be registered
// with METH_KEYWORDS so that CPython calls it with its real signature.
struct Converter {
  const char* name;
  PyCFunctionFast function;
};

template <auto Conv>
Converter converter(const char* name) {
  return {name, reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(&convert_fn<Conv>))};
}

// `converter` is a name registered in SetUp(), and `argument` is pasted between the parentheses of
// `convert(...)`.
struct Case {
  const char* converter;
  const char* argument;  // Python expression
  const char* expected;
};

// Python helpers for the table. fake_numpy_bool() makes an object whose class claims the module
// "numpy", so no NumPy is needed; NotNumpy's module merely starts with that word, which shows that
// the match is on the whole name. GetItem has no `__len__` and ends by raising IndexError, the old
// iteration protocol, and yields "x" twice.
constexpr const char kSetup[] = R"(
class Str(str): pass
class Bytes(bytes): pass
class Index:
    def __index__(self): return 7
class Floaty:
    def __float__(self): return 2.5
def fake_numpy_bool(name, truth):
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: truth})()
class NotNumpy:
    __module__ = "numpyish"
    def __bool__(self): return True
class BytesPath:
    def __fspath__(self): return b'/tmp'
class GetItem:
    def __getitem__(self, i):
        if i < 2: return "x"
        raise IndexError(i)
)";

// Text with the "argument 'value': " prefix marks a TypeError from a converter; OverflowError,
// ValueError and the Unicode errors stand without it. Integer rows sit on both sides of each
// limit: for `u32`, 2**32 - 1 passes and 2**32 fails. In a sequence the error is that of the
// offending item: `b'ab'` is accepted as a sequence, but its first item is the int 97, so the
// message speaks of 'int', not 'bytes'.
constexpr Case kCases[] = {
    // Text.
    {"str", "'abc'", "abc"},
    {"str", "'\\u00e9t\\u00e9'", "\xc3\xa9t\xc3\xa9"},
    {"str", "Str('sub')", "sub"},
    {"str", "b'abc'", "TypeError: argument 'value': 'bytes' object cannot be converted to 'PyString'"},
    {"str", "None", "TypeError: argument 'value': 'NoneType' object cannot be converted to 'PyString'"},
    {"str", "'\\ud800'", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
    // Bytes.
    {"bytes", "b'ab'", "ab"},
    {"bytes", "Bytes(b'cd')", "cd"},
    {"bytes", "bytearray(b'ab')", "TypeError: argument 'value': 'bytearray' object cannot be converted to 'PyBytes'"},
    {"bytes", "memoryview(b'ab')", "TypeError: argument 'value': 'memoryview' object cannot be converted to 'PyBytes'"},
    {"bytes", "'ab'", "TypeError: argument 'value': 'str' object cannot be converted to 'PyBytes'"},
    // Booleans, NumPy booleans through their truth value.
    {"bool", "True", "True"},
    {"bool", "False", "False"},
    {"bool", "fake_numpy_bool('bool', False)", "False"},
    {"bool", "fake_numpy_bool('bool_', True)", "True"},
    {"bool", "fake_numpy_bool('int8', True)", "TypeError: argument 'value': 'int8' object cannot be converted to 'PyBool'"},
    {"bool", "NotNumpy()", "TypeError: argument 'value': 'NotNumpy' object cannot be converted to 'PyBool'"},
    {"bool", "1", "TypeError: argument 'value': 'int' object cannot be converted to 'PyBool'"},
    {"bool", "None", "TypeError: argument 'value': 'NoneType' object cannot be converted to 'PyBool'"},
    // Unsigned 64-bit through __index__, CPython's own errors.
    {"u64", "0", "0"},
    {"u64", "2**64 - 1", "18446744073709551615"},
    {"u64", "True", "1"},
    {"u64", "Index()", "7"},
    {"u64", "-1", "OverflowError: can't convert negative int to unsigned"},
    {"u64", "2**64", "OverflowError: int too big to convert"},
    {"u64", "1.5", "TypeError: argument 'value': 'float' object cannot be interpreted as an integer"},
    {"u64", "'5'", "TypeError: argument 'value': 'str' object cannot be interpreted as an integer"},
    {"u64", "None", "TypeError: argument 'value': 'NoneType' object cannot be interpreted as an integer"},
    // Unsigned 32-bit and machine word.
    {"u32", "2**32 - 1", "4294967295"},
    {"u32", "2**32", "OverflowError: out of range integral type conversion attempted"},
    {"u32", "-1", "OverflowError: can't convert negative int to unsigned"},
    {"usize", "2**64 - 1", "18446744073709551615"},
    {"usize", "-2", "OverflowError: can't convert negative int to unsigned"},
    // Signed 32-bit: one text for every value outside the range.
    {"i32", "-2**31", "-2147483648"},
    {"i32", "2**31 - 1", "2147483647"},
    {"i32", "Index()", "7"},
    {"i32", "2**31", "OverflowError: out of range integral type conversion attempted"},
    {"i32", "-2**31 - 1", "OverflowError: out of range integral type conversion attempted"},
    {"i32", "2**80", "OverflowError: out of range integral type conversion attempted"},
    {"i32", "'1'", "TypeError: argument 'value': 'str' object cannot be interpreted as an integer"},
    // Signed 64-bit.
    {"i64", "-2**63", "-9223372036854775808"},
    {"i64", "2**63", "OverflowError: int too big to convert"},
    // Floating point: what float() of CPython's C API accepts.
    {"f64", "1.5", "1.5"},
    {"f64", "3", "3"},
    {"f64", "Floaty()", "2.5"},
    {"f64", "Index()", "7"},
    {"f64", "float('nan')", "nan"},
    {"f64", "'1.5'", "TypeError: argument 'value': must be real number, not str"},
    {"f64", "None", "TypeError: argument 'value': must be real number, not NoneType"},
    // Bytes values.
    {"u8", "255", "255"},
    {"u8", "256", "OverflowError: out of range integral type conversion attempted"},
    {"u8", "-1", "OverflowError: can't convert negative int to unsigned"},
    // Paths: str or os.PathLike giving str, never bytes.
    {"path", "'/tmp/a b'", "/tmp/a b"},
    {"path", "__import__('pathlib').PurePosixPath('/x/y')", "/x/y"},
    {"path", "'caf\\udce9'", "caf\\xe9"},
    {"path", "b'/tmp'", "TypeError: argument 'value': 'bytes' object cannot be converted to 'PyString'"},
    {"path", "BytesPath()", "TypeError: argument 'value': 'bytes' object cannot be converted to 'PyString'"},
    {"path", "5", "TypeError: argument 'value': expected str, bytes or os.PathLike object, not int"},
    {"path", "None", "TypeError: argument 'value': expected str, bytes or os.PathLike object, not NoneType"},
    // Sequences of str: never a str, never a non-sequence.
    {"strs", "['a', 'b']", "[a;b;]"},
    {"strs", "('a',)", "[a;]"},
    {"strs", "[]", "[]"},
    {"strs", "GetItem()", "[x;x;]"},
    {"strs", "'ab'", "TypeError: argument 'value': Can't extract `str` to `Vec`"},
    {"strs", "{'a': 1}", "TypeError: argument 'value': 'dict' object cannot be converted to 'Sequence'"},
    {"strs", "{'a'}", "TypeError: argument 'value': 'set' object cannot be converted to 'Sequence'"},
    {"strs", "5", "TypeError: argument 'value': 'int' object cannot be converted to 'Sequence'"},
    {"strs", "['a', 1]", "TypeError: argument 'value': 'int' object cannot be converted to 'PyString'"},
    {"strs", "b'ab'", "TypeError: argument 'value': 'int' object cannot be converted to 'PyString'"},
    {"u64s", "[1, 2**64]", "OverflowError: int too big to convert"},
    // Sequences of pairs: items must be 2-tuples; a length error is not prefixed.
    {"pairs", "[('a', 'b'), ('a', 'c')]", "[(a, b);(a, c);]"},
    {"pairs", "(('k', 'v'),)", "[(k, v);]"},
    {"pairs", "'ab'", "TypeError: argument 'value': Can't extract `str` to `Vec`"},
    {"pairs", "{'a': 'b'}", "TypeError: argument 'value': 'dict' object cannot be converted to 'Sequence'"},
    {"pairs", "[['a', 'b']]", "TypeError: argument 'value': 'list' object cannot be converted to 'PyTuple'"},
    {"pairs", "[('a', 'b', 'c')]", "ValueError: expected tuple of length 2, but got tuple of length 3"},
    {"pairs", "[('a',)]", "ValueError: expected tuple of length 2, but got tuple of length 1"},
    {"pairs", "[('a', 1)]", "TypeError: argument 'value': 'int' object cannot be converted to 'PyString'"},
    // Tuples of mixed items.
    {"triple", "('a', 5, True)", "(a;5;True;)"},
    {"triple", "('a', -5, True)", "OverflowError: can't convert negative int to unsigned"},
    {"triple", "('a', 5)", "ValueError: expected tuple of length 3, but got tuple of length 2"},
    // None only through the optional wrapper.
    {"opt_i64", "None", "<none>"},
    {"opt_i64", "-3", "-3"},
    {"opt_i64", "'x'", "TypeError: argument 'value': 'str' object cannot be interpreted as an integer"},
    // Errors of other classes pass unchanged.
    {"refused", "0", "ValueError: refused value"},
    {"refused", "True", "RuntimeError: refused at runtime"},
};

// Holds one Python function per converter, built afresh for each test and found by the name used
// in the table.
class ConvertTest : public EmbeddedPythonTest {
 protected:
  void SetUp() override {
    // The names must match the first column of the table; a row with an unregistered name stops
    // the test at its null check.
    Converter converters[] = {
        converter<&to_string>("str"),       converter<&to_bytes>("bytes"),
        converter<&to_bool>("bool"),        converter<&to_u64>("u64"),
        converter<&to_u32>("u32"),          converter<&to_usize>("usize"),
        converter<&to_i32>("i32"),          converter<&to_i64>("i64"),
        converter<&to_f64>("f64"),          converter<&to_string_vec>("strs"),
        converter<&to_u64_vec>("u64s"),     converter<&to_string_pairs>("pairs"),
        converter<&to_triple>("triple"),    converter<&to_optional_i64>("opt_i64"),
        converter<&to_refused>("refused"),  converter<&to_u8>("u8"),
        converter<&to_escaped_path>("path"),
    };
    defs_.reserve(std::size(converters));
    for (const Converter& c : converters) {
      // The double cast only satisfies the field's type; the flags restore the real calling form.
      defs_.push_back({c.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c.function)),
                       METH_FASTCALL | METH_KEYWORDS, nullptr});
    }
    // A second loop on purpose: each function object keeps the address of its definition, so
    // `defs_` must have its final size first. Growing the vector later could move the entries and
    // leave the functions with dangling pointers.
    for (PyMethodDef& def : defs_) {
      functions_.push_back(Ref::steal(PyCFunction_NewEx(&def, nullptr, nullptr)));
      // A fatal failure here makes GoogleTest skip the test body, so the tests do not see a
      // half-built list.
      ASSERT_TRUE(functions_.back());
    }
  }

  // Relies on `defs_` and `functions_` having the same order and length. Returns a borrowed
  // pointer, null for an unknown name.
  PyObject* function(std::string_view name) {
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      if (name == defs_[i].ml_name) return functions_[i].get();
    }
    return nullptr;
  }

  // Declared before `functions_` so that it is destroyed after them, as they point into it.
  std::vector<PyMethodDef> defs_;
  std::vector<Ref> functions_;
};

TEST_F(ConvertTest, TextsOfEveryConversion) {
  for (const Case& c : kCases) {
    PyObject* f = function(c.converter);
    ASSERT_NE(f, nullptr) << c.converter;
    // Each row is a separate run of the setup code, with `convert` bound to the chosen function. A
    // mismatch is reported with its converter and argument, and the loop goes on.
    EXPECT_EQ(run(kSetup, std::format("convert({})", c.argument), {{"convert", f}}), c.expected)
        << c.converter << "(" << c.argument << ")";
  }
}

// The prefixed error is a new TypeError; the first one stays reachable as `__cause__`, with its
// text unchanged.
TEST_F(ConvertTest, PrefixedTypeErrorKeepsTheOriginalAsCause) {
  // Python deletes `e` when the except block ends, so everything needed is copied into `caught`
  // inside it.
  constexpr const char kCatch[] = R"(
try:
    convert(b'x')
except TypeError as e:
    caught = (str(e), type(e.__cause__).__name__, str(e.__cause__))
)";
  // The result is a tuple's text, so each message appears as its repr: double quotes outside,
  // because the message contains single quotes.
  EXPECT_EQ(run(kCatch, "caught", {{"convert", function("str")}}),
            "(\"argument 'value': 'bytes' object cannot be converted to 'PyString'\", 'TypeError', "
            "\"'bytes' object cannot be converted to 'PyString'\")");
}

TEST_F(ConvertTest, ArgumentErrorLeavesSubclassesOfTypeErrorAlone) {
  // Only a plain TypeError is renamed; a more specific error keeps its class.
  Ref args = Ref::steal(Py_BuildValue("(s)", "why"));
  // with_args() takes the complete argument tuple, so ("why",) makes UnicodeError("why").
  Error original = Error::with_args(PyExc_UnicodeError, args);
  Error value = argument_error("x", Error::value_error("v"));
  // Neither error is a plain TypeError, so argument_error() returns each with its class and text
  // intact, and "x" appears nowhere.
  EXPECT_EQ(testing::describe(argument_error("x", std::move(original))), "UnicodeError: why");
  EXPECT_EQ(testing::describe(value), "ValueError: v");
}

// Covers setting, lookup and iteration, above all how a missing key and a failing callback are
// reported.
TEST_F(EmbeddedPythonTest, DictHelpers) {
  Ref dict = Ref::steal(PyDict_New());
  ASSERT_TRUE(dict_set(dict.get(), "a", *new_int(1)).has_value());
  ASSERT_TRUE(dict_set(dict.get(), "b", *new_str("x")).has_value());
  auto a = dict_get(dict.get(), "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*to_u64(a->get()), 1u);
  auto missing = dict_get(dict.get(), "zz");
  // A missing key is no error: the Result succeeds and holds an empty Ref. Callers therefore check
  // twice, first for failure, then for presence.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  std::string keys;
  // Dicts iterate in insertion order, which is why the joined keys are exactly "ab".
  auto walked = dict_for_each(dict.get(), [&](PyObject* key, PyObject*) -> Result<void> {
    ZORBE_PY_TRY(std::string k, to_string(key));
    keys += k;
    return {};
  });
  EXPECT_TRUE(walked.has_value());
  EXPECT_EQ(keys, "ab");
  // The callback's error ends the walk and becomes its result: "a" holds 1 and converts, then "b"
  // holds 'x' and fails. No binder is involved, so the message has no argument prefix.
  auto stopped = dict_for_each(dict.get(), [&](PyObject*, PyObject* value) -> Result<void> {
    ZORBE_PY_CHECK(to_u64(value));
    return {};
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(testing::describe(stopped.error()), "TypeError: 'str' object cannot be interpreted as an integer");
}

// Puts one object from each builder into a list and compares the list's repr, which shows value
// and Python type together: b'' for bytes, quotes for str, a point for float.
TEST_F(EmbeddedPythonTest, BuildersMakeTheExpectedObjects) {
  Ref list = *new_list();
  // The length is given because the first byte is zero; a view made from the bare literal would
  // end there and be empty.
  ASSERT_TRUE(list_append(list.get(), *new_bytes(std::string_view("\x00\xff", 2))).has_value());
  // The largest unsigned 64-bit value, 2**64 - 1; through a signed conversion it would show up as
  // -1.
  ASSERT_TRUE(list_append(list.get(), *new_uint(18446744073709551615ull)).has_value());
  ASSERT_TRUE(list_append(list.get(), *new_int(-5)).has_value());
  // new_bool() and none() return a Ref directly, so unlike the other builders they are not
  // dereferenced.
  ASSERT_TRUE(list_append(list.get(), new_bool(true)).has_value());
  ASSERT_TRUE(list_append(list.get(), none()).has_value());
  ASSERT_TRUE(list_append(list.get(), *new_float(0.5)).has_value());
  Ref items[] = {*new_str("a"), *new_int(2)};
  ASSERT_TRUE(list_append(list.get(), *new_tuple(items)).has_value());
  EXPECT_EQ(testing::eval("x", {{"x", list.get()}}),
            "[b'\\x00\\xff', 18446744073709551615, -5, True, None, 0.5, ('a', 2)]");
  // Text that is not UTF-8 is an error, not a crash.
  auto bad = new_str("\xff");
  // The byte 0xff occurs nowhere in valid UTF-8, so decoding must fail, and the error keeps
  // Python's own class.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().matches(PyExc_UnicodeDecodeError));
}

}  // namespace
}  // namespace zorbe::python
