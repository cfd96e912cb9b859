/*
 * Defines two Python classes that hold native upload state between calls: one a growing list of
 * uploaded file refs, the other a read-only view of prepared files. Every entry point runs inside
 * a guard and first takes access to the native value, shared for reading and exclusive for
 * `extend`. The class objects are reached through accessor functions, which the methods here use
 * as well to check and open their handles.
 */
#include "volume/handles.h"

#include <iterator>

#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"

namespace zorbe::volume::py {
namespace {

using python::Ref;
using python::Result;

constexpr const char kStagedName[] = "StagedFiles";
constexpr const char kPreparedName[] = "PreparedFiles";

constexpr python::Signature kStagedNew{kStagedName, "__new__", {}};
constexpr python::Param kExtendParams[] = {python::required("other")};
constexpr python::Signature kExtend{kStagedName, "extend", kExtendParams};

PyObject* staged_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_CHECK(python::bind(kStagedNew, args, kwargs));
    // Creates the object in `subtype`, not in the base class, so that a Python subclass gets
    // instances of its own type.
    return staged_files_class().create_in(subtype, PyStagedFiles{});
  });
}

PyObject* staged_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(python::BoundArgs bound, python::bind(kExtend, args, static_cast<std::size_t>(nargsf), kwnames));
    // `self` first: extending a handle with itself is refused as borrowed.
    ZORBE_PY_TRY(python::Exclusive<PyStagedFiles> target, staged_files_class().exclusive(self));
    // This shared access lasts until the function returns, so `other` cannot be opened for change
    // while its entries are copied.
    ZORBE_PY_TRY(python::Shared<PyStagedFiles> other,
                 bound.required(kExtend.arg("other"), [](PyObject* o) { return staged_files_class().shared(o); }));
    // Copies the entries, so `other` keeps its own: extending 2 files by 3 gives 5 here and leaves
    // 3 there, with duplicates kept. vector::insert must not be given a range of the vector it
    // grows, which the refusal of a handle extending itself rules out.
    target->files.insert(target->files.end(), other->files.begin(), other->files.end());
    return python::none();
  });
}

// The length slot returns a number, not an object, so it needs guard_value; CPython expects -1
// with an exception set on failure. With no truth slot in the table, Python also uses the length
// for truth tests, and an empty handle is false.
Py_ssize_t staged_len(PyObject* self) {
  return python::guard_value<Py_ssize_t>([&]() -> Result<Py_ssize_t> {
    ZORBE_PY_TRY(python::Shared<PyStagedFiles> handle, staged_files_class().shared(self));
    return static_cast<Py_ssize_t>(handle->files.size());
  });
}

Py_ssize_t prepared_len(PyObject* self) {
  return python::guard_value<Py_ssize_t>([&]() -> Result<Py_ssize_t> {
    ZORBE_PY_TRY(python::Shared<PyPreparedFiles> handle, prepared_files_class().shared(self));
    return static_cast<Py_ssize_t>(handle->prepared.files.size());
  });
}

// Makes a new str on each read; the handle's own text is not exposed.
PyObject* prepared_commit_id(PyObject* self, void*) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(python::Shared<PyPreparedFiles> handle, prepared_files_class().shared(self));
    return python::new_str(handle->prepared.commit_id);
  });
}

PyObject* prepared_ref_name(PyObject* self, void*) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(python::Shared<PyPreparedFiles> handle, prepared_files_class().shared(self));
    return python::new_str(handle->prepared.ref_name);
  });
}

// METH_FASTCALL with METH_KEYWORDS takes four parameters, which PyCFunction does not describe. The
// cast passes through a plain function pointer, and CPython picks the real signature from the
// flags, so the flags in the method table must match F.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef kStagedMethods[] = {
    {"extend", fastcall<&staged_extend>(), METH_FASTCALL | METH_KEYWORDS,
     python::doc_of<kExtend, "Append another handle's staged refs to this one.">},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kStagedSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&staged_new)},
    {Py_tp_methods, static_cast<void*>(kStagedMethods)},
    {Py_sq_length, reinterpret_cast<void*>(&staged_len)},
};

// The null setters make both attributes read-only from Python.
PyGetSetDef kPreparedGetSet[] = {
    {"commit_id", &prepared_commit_id, nullptr, nullptr, nullptr},
    {"ref_name", &prepared_ref_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kPreparedSlots[] = {
    {Py_tp_getset, static_cast<void*>(kPreparedGetSet)},
    {Py_sq_length, reinterpret_cast<void*>(&prepared_len)},
};

}  // namespace

// constinit makes the class description a compile-time constant, so first use involves no run-time
// initialization. What it points to, such as the names and slot tables, must therefore have static
// storage.
python::PyClass<PyStagedFiles>& staged_files_class() {
  static constinit python::PyClass<PyStagedFiles> cls({
      .module = kClassModule,
      .name = kStagedName,
      .text_signature = python::text_signature_of<kStagedNew>,
      .doc = "Staged (uploaded but uncommitted) file refs. Accumulate across `stage`\n"
             "calls with `extend`, then land one commit with `commit_staged`.",
      .slots = kStagedSlots,
  });
  return cls;
}

// Moves the vector into the new handle, which then owns the entries. It uses `create`, since there
// is no Python subtype to honour on this path.
python::Result<python::Ref> new_staged_files(std::vector<UploadedFile> files) {
  return staged_files_class().create(PyStagedFiles{std::move(files)});
}

python::PyClass<PyPreparedFiles>& prepared_files_class() {
  static constinit python::PyClass<PyPreparedFiles> cls({
      .module = kClassModule,
      .name = kPreparedName,
      .text_signature = nullptr,
      .doc = "Files identified before object uploads begin.",
      .slots = kPreparedSlots,
  });
  return cls;
}

}  // namespace zorbe::volume::py
