// Exception classes created once on first use.
#include "zorbe/python/exception_class.h"

#include <gtest/gtest.h>

#include "zorbe/testing/embedded_python.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/module.h"

namespace zorbe::python {
namespace {

using testing::EmbeddedPythonTest;
using testing::eval;

// Declares exception classes as constant-initialized globals and checks the Python type each one
// yields on its first get(). Each global holds a dotted name, an optional doc text and a function
// that supplies the base class, since the interpreter's exception objects are not compile-time
// constants. The same class object is then registered in two modules to show that they share it,
// and a last class with an unusable base shows how a creation failure reaches the caller.
constinit ExceptionClass with_doc("pkg._mod.ThingFailed", "Raised when a thing fails.",
                                  [] { return PyExc_RuntimeError; });
constinit ExceptionClass without_doc("plain.Oops", nullptr, [] { return PyExc_ValueError; });
// None is not a class, so creating this type fails at the first get().
constinit ExceptionClass bad_base("pkg.Broken", nullptr, [] { return Py_None; });

TEST_F(EmbeddedPythonTest, ExceptionClassProperties) {
  testing::Names names = {{"E", with_doc.get()}, {"P", without_doc.get()}};
  EXPECT_EQ(eval("(E.__module__, E.__name__, E.__doc__, E.__bases__ == (RuntimeError,))", names),
            "('pkg._mod', 'ThingFailed', 'Raised when a thing fails.', True)");
  EXPECT_EQ(eval("(P.__module__, P.__name__, P.__doc__, issubclass(P, ValueError))", names),
            "('plain', 'Oops', None, True)");
  EXPECT_EQ(with_doc.get(), with_doc.get());
  EXPECT_STREQ(with_doc.short_name(), "ThingFailed");
}

TEST_F(EmbeddedPythonTest, ExceptionClassIsSharedByModules) {
  Ref first = Ref::steal(PyModule_New("first"));
  Ref second = Ref::steal(PyModule_New("second"));
  ASSERT_TRUE(add_exception(first.get(), with_doc).has_value());
  ASSERT_TRUE(add_exception(second.get(), with_doc).has_value());
  EXPECT_EQ(eval("(a.ThingFailed is b.ThingFailed, a.__all__)", {{"a", first.get()}, {"b", second.get()}}),
            "(True, ['ThingFailed'])");
}

TEST_F(EmbeddedPythonTest, ExceptionClassCreationFailureIsInternal) {
  // get() has no error result to return here, so the failure leaves it as a C++ exception, which
  // guard turns into a null return plus a raised Python error.
  PyObject* raised = guard([]() -> Result<Ref> { return Ref::borrow(bad_base.get()); });
  ASSERT_EQ(raised, nullptr);
  std::string text = testing::describe(Error::fetch());
  EXPECT_TRUE(text.starts_with("InternalError: Failed to initialize new exception type.")) << text;
}

}  // namespace
}  // namespace zorbe::python
