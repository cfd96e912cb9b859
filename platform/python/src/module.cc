/*
 * Creates the extension module once and fills it with functions and objects. init() runs
 * init_body() inside guard(); that ties the module to one interpreter, runs the registration steps
 * in order and stores the result. Names registered through add_to_module() also land in `__all__`.
 */
#include "zorbe/python/module.h"

#include "zorbe/python/guard.h"

namespace zorbe::python {

Result<void> add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* raw_all = nullptr;
  ZORBE_PY_CHECK(check_status(PyObject_GetOptionalAttrString(module, "__all__", &raw_all)));
  Ref all = Ref::steal(raw_all);
  if (!all) {
    ZORBE_PY_TRY(all, check(PyList_New(0)));
    // The module and `all` share this one list, so the append below shows up in `__all__`.
    ZORBE_PY_CHECK(check_status(PyObject_SetAttrString(module, "__all__", all.get())));
  }
  ZORBE_PY_TRY(Ref py_name, check(PyUnicode_FromString(name)));
  ZORBE_PY_CHECK(check_status(PyList_Append(all.get(), py_name.get())));
  return check_status(PyObject_SetAttr(module, py_name.get(), value));
}

Result<void> add_function(PyObject* module, PyMethodDef* def) {
  ZORBE_PY_TRY(Ref module_name, check(PyModule_GetNameObject(module)));
  ZORBE_PY_TRY(Ref function, check(PyCFunction_NewEx(def, module, module_name.get())));
  return add_to_module(module, def->ml_name, function.get());
}

PyObject* ModuleEntry::init(std::initializer_list<RegistrationStep> steps) noexcept {
  return guard([&] { return init_body(steps); });
}

Result<Ref> ModuleEntry::init_body(std::initializer_list<RegistrationStep> steps) {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return std::unexpected(Error::fetch());
  std::int64_t recorded = -1;
  // The first call swaps -1 for its id. A later call fails the swap, which loads the stored id
  // into `recorded`: an equal id passes, another is refused.
  if (!interpreter_id_.compare_exchange_strong(recorded, id) && recorded != id) {
    return std::unexpected(Error::import_error(
        std::string(def_->m_name) + " does not support sub-interpreters: it is already loaded by another interpreter"));
  }
  if (PyObject* existing = module_.get()) return Ref::borrow(existing);
  ZORBE_PY_TRY(Ref module, check(PyModule_Create(def_)));
  for (RegistrationStep step : steps) ZORBE_PY_CHECK(step(module.get()));
  // Stored only after every step succeeded, so a failed import leaves the cell empty.
  return Ref::borrow(module_.set_if_empty(std::move(module)));
}

}  // namespace zorbe::python
