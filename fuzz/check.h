// FUZZ_CHECK: a property every input must keep. A violation prints what
// broke and aborts, so libFuzzer saves the input as a crash.
#ifndef ZORBE_FUZZ_CHECK_H_
#define ZORBE_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

#endif  // ZORBE_FUZZ_CHECK_H_
