/*
 * Wraps the native planner of notebook cells as a Python function. A call binds its one argument,
 * copies the sources into native strings, runs the selection and returns a Python list of the
 * selected positions. A single static method table entry ties the function, its calling convention
 * and its signature text together for registration.
 */
#include "notebook_source_dependencies.h"

#include "zorbe/notebook/source_dependencies.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/module.h"

namespace zorbe::notebook::py {

namespace {

constexpr python::Param kParams[] = {python::required("sources")};
constexpr python::Signature kSignature{"", "notebook_source_dependencies", kParams};

PyObject* call(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return python::guard([&]() -> python::Result<python::Ref> {
    ZORBE_PY_TRY(python::BoundArgs bound,
                 python::bind(kSignature, args, static_cast<std::size_t>(nargsf), kwnames));
    ZORBE_PY_TRY(std::vector<std::string> sources, bound.required(kSignature.arg("sources"), python::to_string_vec));
    ZORBE_PY_TRY(SourceSelection selected, source_dependencies(std::move(sources)));
    // Failure comes in two layers: an error of the outer Result has already left through
    // ZORBE_PY_TRY unchanged, while a selection without a value carries a message that becomes a
    // ValueError here.
    if (!selected) return std::unexpected(python::Error::value_error(selected.error()));
    ZORBE_PY_TRY(python::Ref list, python::new_list());
    for (std::size_t position : *selected) {
      ZORBE_PY_TRY(python::Ref item, python::new_uint(position));
      ZORBE_PY_CHECK(python::list_append(list.get(), item));
    }
    return list;
  });
}

PyMethodDef kDef = {
    "notebook_source_dependencies",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
    METH_FASTCALL | METH_KEYWORDS,
    python::doc_of<kSignature, "Use the notebook kernel/browser planner for deployment source selection too.">,
};

}  // namespace

python::Result<void> add_notebook_source_dependencies(PyObject* module) {
  return python::add_function(module, &kDef);
}

}  // namespace zorbe::notebook::py
