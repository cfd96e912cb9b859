// Internals of select and timeout (runtime.h): the branches that race, each
// claiming a shared flag when it finishes first.

#ifndef ZORBE_PLATFORM_DETAIL_SELECT_H_
#define ZORBE_PLATFORM_DETAIL_SELECT_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "zorbe/platform/detail/task.h"

namespace zorbe::platform::detail {

template <class T>
asio::awaitable<std::optional<Stored<T>>> select_branch(asio::awaitable<T> op,
                                                       std::shared_ptr<std::atomic<int>> race, int id) {
  // The first branch to finish, with a value or an exception, claims `race`.
  std::optional<Stored<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace();
    } else {
      out.emplace(co_await std::move(op));
    }
  } catch (...) {
    int none = 0;
    race->compare_exchange_strong(none, id);
    throw;
  }
  int none = 0;
  race->compare_exchange_strong(none, id);
  co_return out;
}

asio::awaitable<void> deadline_branch(std::chrono::steady_clock::time_point deadline,
                                      std::shared_ptr<std::atomic<int>> race);


}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_SELECT_H_
