// Native classes: heap types built with PyType_FromSpec whose instances hold
// a native value T, and the extraction of that value from arguments.
//
//   struct PyRemoteCallClient { std::unique_ptr<BlockingRemoteCallClient> client; };
//   python::PyClass<PyRemoteCallClient>& client_class() {
//     static constinit python::PyClass<PyRemoteCallClient> cls({
//         .module = "zorbecompute._native", .name = "RemoteCallClient",
//         .text_signature = "(endpoint, ...)", .doc = "", .slots = kSlots});
//     return cls;
//   }
//
// `.module` is only what Python shows as `__module__`; any module may
// register the class.
//
// (-Wextra wants every ClassSpec field named in a designated initializer:
// write `.text_signature = nullptr` and `.slots = {}` where they are empty.)
//
// Types: base object, not subclassable (no Py_TPFLAGS_BASETYPE), no instance
// dict, no weak references. A class whose slots include Py_tp_traverse also
// takes part in the cycle collector (Py_TPFLAGS_HAVE_GC): one whose native
// value holds Python objects that may refer back to the instance. The doc handed to the interpreter is
// "{name}{text_signature}\n--\n\n{doc}" when there is a text signature, else
// the doc alone. A class whose slots have no Py_tp_new cannot be called:
// TypeError "No constructor defined for {name}". Py_tp_dealloc is supplied.
// The type object is created once per loaded library on first need and is
// never destroyed, so every module that registers it shares the object.
//
// Access states: an instance is free, shared by a count of holders, or held
// exclusively. Shared extraction fails with RuntimeError
// "Already mutably borrowed" while it is held exclusively; exclusive
// extraction fails with RuntimeError "Already borrowed" while it is held in
// any way. A wrong type gives TypeError
// "'{type name}' object cannot be converted to '{class name}'". The holders
// (Shared, Exclusive) release their access when destroyed, on every path,
// and may be destroyed without the interpreter lock.
//
// Thread safety: type creation, extraction and instance creation need the
// interpreter lock. The access state is atomic, so a Shared may be held
// while the lock is released.
#ifndef ZORBE_PYTHON_INSTANCE_H_
#define ZORBE_PYTHON_INSTANCE_H_

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "zorbe/python/cell.h"
#include "zorbe/python/error.h"
#include "zorbe/python/ref.h"

namespace zorbe::python {

// Access state word: 0 free, n > 0 shared by n holders, -1 exclusive.
class AccessState {
 public:
  bool try_share() noexcept {
    std::intptr_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current < 0) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void unshare() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unexclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> state_{0};
};

// Memory layout of an instance. Standard layout: the PyObject header first,
// the native value in raw storage constructed and destroyed by PyClass.
template <class T>
struct Instance {
  PyObject ob_base;
  AccessState access;
  alignas(T) std::byte storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// Shared access to an instance's value for the duration of a call.
template <class T>
class Shared {
 public:
  explicit Shared(Instance<T>* instance) noexcept : instance_(instance) {}
  Shared(Shared&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (instance_ != nullptr) instance_->access.unshare();
  }
  const T& operator*() const noexcept { return instance_->value(); }
  const T* operator->() const noexcept { return &instance_->value(); }
  // The instance (borrowed).
  PyObject* object() const noexcept { return &instance_->ob_base; }

 private:
  Instance<T>* instance_;
};

// Exclusive access to an instance's value for the duration of a call.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(Instance<T>* instance) noexcept : instance_(instance) {}
  Exclusive(Exclusive&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (instance_ != nullptr) instance_->access.unexclusive();
  }
  T& operator*() const noexcept { return instance_->value(); }
  T* operator->() const noexcept { return &instance_->value(); }
  PyObject* object() const noexcept { return &instance_->ob_base; }

 private:
  Instance<T>* instance_;
};

struct ClassSpec {
  const char* module = nullptr;          // `__module__`, e.g. "zorbecompute._native"
  const char* name = nullptr;            // short name, e.g. "RemoteCallClient"
  const char* text_signature = nullptr;  // e.g. "(endpoint, metadata=None)"; nullptr for none
  const char* doc = "";                  // doc text after the signature
  std::span<const PyType_Slot> slots;    // members: Py_tp_new, Py_tp_methods, Py_tp_getset, Py_sq_length, ...
};

// Creates the heap type of `spec` (see the contract above).
Result<Ref> new_heap_type(const ClassSpec& spec, int basicsize, destructor dealloc);
// Py_tp_new of a class without constructor.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Prints the pending error to stderr and throws
// InternalFailure("failed to create type object for {name}").
[[noreturn]] void fail_type_creation(const char* name, Error error);

template <class T>
class PyClass {
 public:
  constexpr explicit PyClass(ClassSpec spec) noexcept : spec_(spec) {}
  PyClass(const PyClass&) = delete;
  PyClass& operator=(const PyClass&) = delete;

  const ClassSpec& spec() const noexcept { return spec_; }

  // The type object, created on first use; a creation failure is returned
  // (used by registration).
  Result<PyTypeObject*> type() {
    auto made = cell_.get_or_init([this] {
      return new_heap_type(spec_, static_cast<int>(sizeof(Instance<T>)), &PyClass::dealloc);
    });
    if (!made) return std::unexpected(std::move(made).error());
    return reinterpret_cast<PyTypeObject*>(*made);
  }

  // The type object; a creation failure is an internal failure (used where
  // the type is needed outside registration).
  PyTypeObject* type_or_throw() {
    auto made = type();
    if (!made) fail_type_creation(spec_.name, std::move(made).error());
    return *made;
  }

  // A new instance holding `value`.
  Result<Ref> create(T value) { return create_in(type_or_throw(), std::move(value)); }

  // A new instance of `subtype` (the type passed to tp_new) holding `value`.
  Result<Ref> create_in(PyTypeObject* subtype, T value) {
    PyObject* raw = subtype->tp_alloc(subtype, 0);
    if (raw == nullptr) return std::unexpected(Error::fetch());
    auto* instance = reinterpret_cast<Instance<T>*>(raw);
    new (&instance->access) AccessState();
    try {
      new (instance->storage) T(std::move(value));
    } catch (...) {
      // Not constructed: free the memory without running dealloc.
      if (PyType_IS_GC(subtype)) PyObject_GC_UnTrack(raw);
      instance->access.~AccessState();
      subtype->tp_free(raw);
      Py_DECREF(subtype);
      throw;
    }
    return Ref::steal(raw);
  }

  // True when the object is an instance of this class.
  bool is_instance(PyObject* object) { return PyObject_TypeCheck(object, type_or_throw()) != 0; }

  Result<Shared<T>> shared(PyObject* object) {
    if (!is_instance(object)) return std::unexpected(wrong_type(object));
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    if (!instance->access.try_share()) {
      return std::unexpected(Error::runtime_error("Already mutably borrowed"));
    }
    return Shared<T>(instance);
  }

  Result<Exclusive<T>> exclusive(PyObject* object) {
    if (!is_instance(object)) return std::unexpected(wrong_type(object));
    auto* instance = reinterpret_cast<Instance<T>*>(object);
    if (!instance->access.try_exclusive()) {
      return std::unexpected(Error::runtime_error("Already borrowed"));
    }
    return Exclusive<T>(instance);
  }

  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // The collector must not visit a value that is being destroyed.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    auto* instance = reinterpret_cast<Instance<T>*>(self);
    instance->value().~T();
    instance->access.~AccessState();
    type->tp_free(self);
    Py_DECREF(type);
  }

 private:
  Error wrong_type(PyObject* object) const;

  ClassSpec spec_;
  ObjectCell cell_;
};

// Defined out of line to keep convert.h out of this header's users' way.
Error class_conversion_error(PyObject* object, const char* class_name);

template <class T>
Error PyClass<T>::wrong_type(PyObject* object) const {
  return class_conversion_error(object, spec_.name);
}

}  // namespace zorbe::python

#endif  // ZORBE_PYTHON_INSTANCE_H_
