// FakeProcess: one fake service (a Python program in testing/fakes) running
// as a child process of a C++ test, on loopback.
//
//   FakeProcess fake("http_fake.py", {"--store"});
//   connect to 127.0.0.1:fake.port() ...
//
// The contract every fake keeps: it prints "PORT <n>" as its first stdout
// line once it serves, and ends when its stdin closes. The child inherits the
// test's environment with PYTHONPATH pointing at the generated protobuf
// modules (<build>/pyproto), plus the `env` entries ("NAME=value", replacing
// an inherited variable of that name). Its stderr goes to the test's.
//
// The destructor (or stop()) closes the child's stdin, waits up to two
// seconds for it to end, then kills it; the child is always reaped.
//
// Not thread-safe; one test thread drives it.
#ifndef ZORBE_TESTING_FAKE_PROCESS_H_
#define ZORBE_TESTING_FAKE_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorbe::testing {

// The source and build trees, from ZORBE_SOURCE_DIR and ZORBE_BINARY_DIR
// (set by ctest for every test), else the directories this library was
// configured with.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

class FakeProcess {
 public:
  // Starts python3 testing/fakes/<program> <args...>; throws
  // std::runtime_error when it cannot start or does not announce its port.
  explicit FakeProcess(std::string_view program, std::vector<std::string> args = {},
                       std::vector<std::string> env = {});
  ~FakeProcess() { stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  int port() const { return port_; }
  // Ends the child (see above); later calls do nothing.
  void stop();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port();

// Threads of this process right now.
std::size_t thread_count();

// ThreadSanitizer starts a background thread of its own when the process
// first starts one, so counts taken before and after differ by it: tests
// that compare thread counts skip under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadCountsSkewed = true;
#else
inline constexpr bool kThreadCountsSkewed = false;
#endif

}  // namespace zorbe::testing

#endif  // ZORBE_TESTING_FAKE_PROCESS_H_
