// Native classes: heap type properties, constructors, access states and
// instance lifetime.
#include "zorbe/python/instance.h"

#include <gtest/gtest.h>

#include <vector>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/gil.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/module.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::eval;
using testing::run;

// Defines two native classes, one that Python can construct and one that it cannot, and checks
// their type objects, argument errors, access rules and destruction. Calls from Python enter
// through guard, take shared or exclusive access to the value inside the object, bind their
// arguments and then work on the value. Access lasts as long as the holder returned by shared() or
// exclusive(), so an early error return releases it too. The counter below is shared by the tests,
// which compare it with an earlier reading instead of a fixed number.
int destroyed_counters = 0;

// Counts destructions of values that were not moved from.
struct Counter {
  std::vector<std::int64_t> items;
  bool live = true;
  Counter() = default;
  // Makes n items of value 1, so a fresh Counter(3) has length 3 and total 3. A negative n would
  // become a huge size in the cast, so callers must reject it first.
  explicit Counter(std::int64_t n) : items(static_cast<std::size_t>(n), 1) {}
  // Marks the source as dead so that its destructor is not counted. Without this, the temporary
  // passed to create() would add one destruction for each object made.
  Counter(Counter&& other) noexcept : items(std::move(other.items)) { other.live = false; }
  ~Counter() { destroyed_counters += live ? 1 : 0; }
};

struct Sealed {
  int value = 0;
};

// Declared ahead of its definition because the functions below use it, while its slots in turn
// point to those functions.
extern PyClass<Counter> counter_class;

constexpr Param kNewParams[] = {value_default("n", "0")};
constexpr Signature kNew{"Counter", "__new__", kNewParams};
constexpr Param kExtendParams[] = {required("other")};
constexpr Signature kExtend{"Counter", "extend", kExtendParams};
constexpr Signature kTotal{"Counter", "total", {}};

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(BoundArgs bound, bind(kNew, args, kwargs));
    ZORBE_PY_TRY(std::int64_t n, bound.or_default(kNew.arg("n"), to_i64));
    // Must come before Counter(n), whose constructor casts n to an unsigned size.
    if (n < 0) return std::unexpected(Error::value_error("negative"));
    return counter_class.create_in(type, Counter(n));
  });
}

PyObject* counter_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    // Taking exclusive access before reading the arguments decides which error wins: c.extend(c)
    // fails when `other` asks for shared access to the same object.
    ZORBE_PY_TRY(auto me, counter_class.exclusive(self));
    ZORBE_PY_TRY(BoundArgs bound, bind(kExtend, args, static_cast<std::size_t>(nargsf), kwnames));
    // named() ties a conversion failure to the parameter, which gives messages starting with
    // "argument 'other':".
    ZORBE_PY_TRY(auto other, bound.named(kExtend.arg("other"), counter_class.shared(bound[kExtend.arg("other")])));
    // Inserting a vector's own range into itself is undefined behavior. The exclusive hold on `me`
    // rules that out, because `other` cannot then be the same object.
    me->items.insert(me->items.end(), other->items.begin(), other->items.end());
    return none();
  });
}

PyObject* counter_total(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(auto me, counter_class.shared(self));
    ZORBE_PY_CHECK(bind(kTotal, args, static_cast<std::size_t>(nargsf), kwnames));
    std::int64_t total = 0;
    for (std::int64_t item : me->items) total += item;
    return new_int(total);
  });
}

// Serves len(). A failure to get shared access comes back as -1 with the error raised, since a
// length slot cannot return null.
Py_ssize_t counter_len(PyObject* self) {
  return guard_value<Py_ssize_t>([&]() -> Result<Py_ssize_t> {
    ZORBE_PY_TRY(auto me, counter_class.shared(self));
    return static_cast<Py_ssize_t>(me->items.size());
  });
}

// These functions take four parameters, so they are cast to PyCFunction to fit the table, and the
// flags tell the interpreter which signature to call. Flags and function must change together. The
// null row ends the table.
PyMethodDef counter_methods[] = {
    {"extend", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&counter_extend)),
     METH_FASTCALL | METH_KEYWORDS, doc_of<kExtend, "Append another counter.">},
    {"total", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&counter_total)),
     METH_FASTCALL | METH_KEYWORDS, doc_of<kTotal>},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot counter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&counter_new)},
    {Py_tp_methods, counter_methods},
    {Py_sq_length, reinterpret_cast<void*>(&counter_len)},
};

constinit PyClass<Counter> counter_class({
    .module = "zorbe_test",
    .name = "Counter",
    .text_signature = text_signature_of<kNew>,
    .doc = "Counts things.",
    .slots = counter_slots,
});

// With no slots there is no constructor for Python to call, so Sealed() raises a TypeError and
// instances come from create() in native code.
constinit PyClass<Sealed> sealed_class({
    .module = "zorbe_test.inner",
    .name = "Sealed",
    .text_signature = nullptr,
    .doc = "Made only by native code.",
    .slots = {},
});

class InstanceTest : public EmbeddedPythonTest {
 protected:
  // type() returns a result that may hold an error. It is dereferenced without a check, so these
  // tests rely on type creation succeeding. The fixture takes its own reference to each type.
  void SetUp() override {
    counter_ = Ref::borrow(reinterpret_cast<PyObject*>(*counter_class.type()));
    sealed_ = Ref::borrow(reinterpret_cast<PyObject*>(*sealed_class.type()));
  }
  // The pairs hold plain pointers taken from the fixture's references, so they are valid while the
  // fixture lives.
  testing::Names names() const { return {{"Counter", counter_.get()}, {"Sealed", sealed_.get()}}; }

  Ref counter_;
  Ref sealed_;
};

TEST_F(InstanceTest, TypeObjectProperties) {
  struct Case {
    const char* expression;
    const char* expected;
  } cases[] = {
      {"Counter.__module__", "zorbe_test"},
      {"Counter.__name__", "Counter"},
      {"Counter.__qualname__", "Counter"},
      {"Counter.__text_signature__", "(n=0)"},
      {"Counter.__doc__", "Counts things."},
      {"Counter.__bases__ == (object,)", "True"},
      {"Counter.extend.__text_signature__", "($self, other)"},
      {"Counter.extend.__doc__", "Append another counter."},
      {"Counter.total.__doc__", "None"},
      {"Sealed.__module__", "zorbe_test.inner"},
      {"Sealed.__text_signature__", "None"},
      {"Sealed.__doc__", "Made only by native code."},
      // Not subclassable, no instance dict, no weak references.
      {"type('Sub', (Counter,), {})", "TypeError: type 'zorbe_test.Counter' is not an acceptable base type"},
      {"hasattr(Counter(), '__dict__')", "False"},
      {"setattr(Counter(), 'x', 1)", "AttributeError: 'zorbe_test.Counter' object has no attribute 'x' and no __dict__ for setting new attributes"},
      {"__import__('weakref').ref(Counter())", "TypeError: cannot create weak reference to 'zorbe_test.Counter' object"},
      // Constructors: the class's own, or none.
      {"len(Counter(3))", "3"},
      {"Counter(n=2).total()", "2"},
      {"Counter(1, 2)", "TypeError: Counter.__new__() takes from 0 to 1 positional arguments but 2 were given"},
      {"Counter(None)", "TypeError: argument 'n': 'NoneType' object cannot be interpreted as an integer"},
      {"Counter(-1)", "ValueError: negative"},
      {"Sealed()", "TypeError: No constructor defined for Sealed"},
      {"Sealed(1, x=2)", "TypeError: No constructor defined for Sealed"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expression, names()), c.expected) << c.expression;
}

TEST_F(InstanceTest, TypeObjectIsCreatedOnce) {
  EXPECT_EQ(*counter_class.type(), *counter_class.type());
  EXPECT_EQ(counter_class.type_or_throw(), reinterpret_cast<PyTypeObject*>(counter_.get()));
}

TEST_F(InstanceTest, AccessStatesFromPython) {
  // attempt() turns an exception into a "Type: message" string, so one expression can show a
  // failure and then go on using the same object. It catches BaseException because InternalError
  // is not an Exception.
  constexpr const char kSetup[] = R"(
c = Counter(2)
def attempt(f):
    try:
        return f()
    except BaseException as e:
        return f'{type(e).__name__}: {e}'
)";
  struct Case {
    const char* expression;
    const char* expected;
  } cases[] = {
      // `self` is taken exclusively before `other` is extracted.
      {"attempt(lambda: c.extend(c))", "RuntimeError: Already mutably borrowed"},
      {"attempt(lambda: c.extend(1))", "TypeError: argument 'other': 'int' object cannot be converted to 'Counter'"},
      {"attempt(lambda: c.extend(Counter))", "TypeError: argument 'other': 'type' object cannot be converted to 'Counter'"},
      // Failed calls release their access: the object is usable afterwards.
      {"(attempt(lambda: c.extend(c)), c.extend(Counter(3)), len(c), c.total())",
       "('RuntimeError: Already mutably borrowed', None, 5, 5)"},
      {"attempt(lambda: c.extend())", "TypeError: Counter.extend() missing 1 required positional argument: 'other'"},
      {"attempt(lambda: c.total(1))", "TypeError: Counter.total() takes 0 positional arguments but 1 was given"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(kSetup, c.expression, names()), c.expected) << c.expression;
}

TEST_F(InstanceTest, AccessStatesFromNativeCode) {
  Ref object = *counter_class.create(Counter(1));
  {
    // Two shared holders can exist together, and while they do, exclusive access is refused.
    auto shared = counter_class.shared(object.get());
    ASSERT_TRUE(shared.has_value());
    auto second = counter_class.shared(object.get());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->items.size(), 1u);
    auto exclusive = counter_class.exclusive(object.get());
    ASSERT_FALSE(exclusive.has_value());
    EXPECT_EQ(testing::describe(exclusive.error()), "RuntimeError: Already borrowed");
    // A shared holder may end while the lock is released.
    allow_threads([moved = std::move(*second)] {});
  }
  {
    // Succeeds because both shared holders from the block above are gone: one ended in the lambda
    // it was moved into, the other at the closing brace.
    auto exclusive = counter_class.exclusive(object.get());
    ASSERT_TRUE(exclusive.has_value());
    (*exclusive)->items.push_back(4);
    auto shared = counter_class.shared(object.get());
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(testing::describe(shared.error()), "RuntimeError: Already mutably borrowed");
    // The message depends on what is asked for, not on who holds the object: a refused exclusive
    // request says "Already borrowed" even when the current holder is exclusive, and a refused
    // shared request says "Already mutably borrowed".
    auto again = counter_class.exclusive(object.get());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(testing::describe(again.error()), "RuntimeError: Already borrowed");
  }
  auto free_again = counter_class.exclusive(object.get());
  ASSERT_TRUE(free_again.has_value());
  // One item came from Counter(1) and one from the push_back above; the refused requests changed
  // nothing.
  EXPECT_EQ((*free_again)->items.size(), 2u);

  Ref sealed = *sealed_class.create(Sealed{5});
  // The type is checked before the value is touched, so an object of another native class gives a
  // TypeError instead of being read as a Counter.
  auto wrong = counter_class.shared(sealed.get());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(testing::describe(wrong.error()), "TypeError: 'Sealed' object cannot be converted to 'Counter'");
  EXPECT_EQ(eval("type(s).__name__", {{"s", sealed.get()}}), "Sealed");
}

TEST_F(InstanceTest, DeallocationDestroysTheNativeValue) {
  Ref object = *counter_class.create(Counter(1));
  // Read after creation, so that only the destruction caused by reset() falls between the two
  // readings. This test holds the sole reference, so reset() frees the object at once.
  int before = destroyed_counters;
  object.reset();
  EXPECT_EQ(destroyed_counters, before + 1);
  before = destroyed_counters;
  // `del c` drops the last reference inside the script, and exactly one more destruction is
  // expected although Counter(n) was moved on its way into the object.
  EXPECT_EQ(run("c = Counter(2)\ndel c", "1", names()), "1");
  EXPECT_EQ(destroyed_counters, before + 1);
}

TEST_F(InstanceTest, AddClassRegistersTheSharedTypeObject) {
  Ref first = Ref::steal(PyModule_New("first"));
  Ref second = Ref::steal(PyModule_New("second"));
  ASSERT_TRUE(add_class(first.get(), counter_class).has_value());
  ASSERT_TRUE(add_class(second.get(), counter_class).has_value());
  EXPECT_EQ(eval("(a.Counter is b.Counter is C, a.__all__)", {{"a", first.get()}, {"b", second.get()}, {"C", counter_.get()}}),
            "(True, ['Counter'])");
}

}  // namespace
}  // namespace zorbe::python
