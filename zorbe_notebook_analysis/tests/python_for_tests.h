// Starts the embedded interpreter once for the test binary; the main thread
// keeps holding its lock, as the analysis requires.
#pragma once

#include <Python.h>

namespace zorbe::notebook::testing {

inline void ensure_python() {
  static const bool started = [] {
    Py_InitializeEx(0);
    return true;
  }();
  (void)started;
}

}  // namespace zorbe::notebook::testing
