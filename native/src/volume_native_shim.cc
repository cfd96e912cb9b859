// `_volume_native` as installed from a wheel.
//
// In the build tree `_volume_native` is a symbolic link to the extension
// library, so both modules come from one loaded library and share their type
// objects. A wheel cannot hold a link, and a copy would be a second library
// with a second set of types. This small module therefore loads the one
// extension library, `zorbecompute/_native<suffix>` beside it, and hands the
// import to that library's `_volume_native` entry. The dynamic loader keeps
// one instance per file, so a later `import zorbecompute._native` gets the
// same library.
#include <Python.h>
#include <dlfcn.h>

#include <string>

namespace {

using InitFunction = PyObject* (*)();

PyObject* import_error(const std::string& text) {
  PyErr_SetString(PyExc_ImportError, text.c_str());
  return nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit__volume_native() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&PyInit__volume_native), &self) == 0 || self.dli_fname == nullptr) {
    return import_error("_volume_native: cannot locate its own file");
  }
  std::string path = self.dli_fname;
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string library = dir + "/zorbecompute/_native" ZORBE_EXT_SUFFIX;
  // Never closed: the modules live until the process ends.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return import_error("_volume_native: cannot load " + library + ": " + (why != nullptr ? why : "unknown error"));
  }
  auto init = reinterpret_cast<InitFunction>(dlsym(handle, "PyInit__volume_native"));
  if (init == nullptr) return import_error("_volume_native: " + library + " has no _volume_native entry");
  return init();
}
