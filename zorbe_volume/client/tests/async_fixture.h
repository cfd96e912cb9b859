// Base of the test fixtures that drive asynchronous operations: a runtime of
// four workers and run(op), which drives op to its end and turns a runtime
// failure into an exception that fails the test.
//
// ctest runs the volume client's suites twice. Normally run() blocks on op
// under the runtime (Runtime::block_on); with ZORBE_TEST_DRIVE=caller_loop in
// the environment it drives op as a blocking call from Python does: on a
// platform::HttpCallerLoop of its own over the runtime and http_client(),
// made for the call and ended when it returns. Work an operation leaves
// behind then meets an ended loop, which the sanitizer builds would see.
#ifndef ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_
#define ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/http_client.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::volume {

class AsyncFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    auto result = [&] {
      if (!on_caller_loop()) return runtime.block_on(std::move(op));
      platform::HttpCallerLoop loop(runtime.executor(), http_client());
      return loop.run(std::move(op));
    }();
    if (!result) throw std::runtime_error(result.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Whether run() drives operations on a caller loop.
  static bool on_caller_loop() {
    static const bool loop = [] {
      const char* drive = std::getenv("ZORBE_TEST_DRIVE");
      return drive != nullptr && std::string_view(drive) == "caller_loop";
    }();
    return loop;
  }

  // The client whose short exchanges a caller loop drives itself: a fixture
  // with a client of its own gives that client's, as a blocking call does.
  virtual std::shared_ptr<platform::HttpClient> http_client() {
    if (!http_client_) http_client_ = platform::HttpClient::create();
    return http_client_;
  }

  platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 4}};

 private:
  std::shared_ptr<platform::HttpClient> http_client_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_
