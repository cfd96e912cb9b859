/*
 * Builds Python heap types from a class description and supplies their default refusal to be
 * constructed. new_heap_type() copies the given slots, then appends constructor, doc, dealloc and
 * the closing zero entry, whose order matters only in that the zero entry ends the list.
 */
#include "zorbe/python/instance.h"

#include <format>
#include <string>
#include <vector>

#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"

namespace zorbe::python {

Result<Ref> new_heap_type(const ClassSpec& spec, int basicsize, destructor dealloc) {
  std::string qualified = std::format("{}.{}", spec.module, spec.name);
  std::string doc = spec.text_signature != nullptr
                        ? compose_signature_doc(spec.name, spec.text_signature, spec.doc)
                        : std::string(spec.doc);
  std::vector<PyType_Slot> slots(spec.slots.begin(), spec.slots.end());
  bool has_new = false;
  bool collected = false;
  for (const PyType_Slot& slot : spec.slots) {
    has_new = has_new || slot.slot == Py_tp_new;
    // CPython requires the GC flag on a type with a traverse slot, so the slot's presence decides
    // the flag.
    collected = collected || slot.slot == Py_tp_traverse;
  }
  // Without this slot the type would inherit object's constructor, and Python code could make
  // instances whose C++ part was never built.
  if (!has_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
  // The interpreter copies the name and the doc into the type.
  slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {
      .name = qualified.c_str(),
      .basicsize = basicsize,
      .itemsize = 0,
      // Not a base type: Python code cannot subclass it. No dict, no weakrefs.
      .flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | (collected ? Py_TPFLAGS_HAVE_GC : 0)),
      .slots = slots.data(),
  };
  return check(PyType_FromSpec(&type_spec));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

void fail_type_creation(const char* name, Error error) {
  // Prints the Python error here because the exception thrown next carries only the type's name.
  PyErr_DisplayException(error.value());
  throw InternalFailure(std::format("failed to create type object for {}", name));
}

}  // namespace zorbe::python
