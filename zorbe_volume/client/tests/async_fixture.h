// Base of the test fixtures that drive asynchronous operations: a runtime of
// four workers and run(op), which blocks on op and turns a runtime failure
// into an exception that fails the test.
#ifndef ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_
#define ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "zorbe/platform/runtime.h"

namespace zorbe::volume {

class AsyncFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    auto result = runtime.block_on(std::move(op));
    if (!result) throw std::runtime_error(result.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 4}};
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_TESTS_ASYNC_FIXTURE_H_
