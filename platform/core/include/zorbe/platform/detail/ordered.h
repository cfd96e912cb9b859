// Internals of for_each_ordered (ordered_fan_out.h): the loop that starts
// the items as members of one task group, takes their outcomes back in item
// order and hands them on.

#ifndef ZORBE_PLATFORM_DETAIL_ORDERED_H_
#define ZORBE_PLATFORM_DETAIL_ORDERED_H_

#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "zorbe/platform/task_group.h"

namespace zorbe::platform::detail {

// The body of for_each_ordered. The items run in a scope: however the body
// ends (the consumer stops, an item fails, the caller is cancelled, `op` or
// `consume` throws), the items still running are cancelled and awaited
// before it does.
template <class Item, class Op, class Consume>
asio::awaitable<void> ordered_body(std::vector<Item>& items, std::size_t limit, Op& op, Consume& consume) {
  using Awaitable = std::invoke_result_t<Op&, Item&&>;
  using R = typename Awaitable::value_type;
  const std::size_t n = limit == 0 ? 1 : limit;
  co_await with_scope([&](TaskScope& scope) -> asio::awaitable<void> {
    TaskGroup<R> group(scope);
    // The outcomes of the items from `first` on, each waiting for its turn;
    // a member's id is its item's index.
    std::deque<std::optional<TaskOutcome<R>>> window;
    std::size_t first = 0;
    std::size_t next = 0;
    for (;;) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted, "for_each_ordered cancelled");
      }
      // Results already waiting are handed on before anything new starts,
      // so that an early failure queued behind a slow item ends the call
      // without starting more work once that item is through.
      while (!window.empty() && window.front()) {
        TaskOutcome<R> front = std::move(*window.front());
        window.pop_front();
        ++first;
        if (front.error) std::rethrow_exception(front.error);
        if (!consume(std::move(*front.value))) co_return;
      }
      while (window.size() < n && next < items.size()) {
        window.emplace_back();
        group.spawn(op(std::move(items[next++])));
      }
      if (window.empty()) co_return;
      if (window.front()) continue;
      // Throws operation_aborted when the caller is cancelled meanwhile.
      auto done = co_await group.next();
      window[static_cast<std::size_t>(done->id) - first] = std::move(*done);
    }
  });
}

}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_ORDERED_H_
