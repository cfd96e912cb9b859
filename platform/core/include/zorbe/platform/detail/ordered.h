// Internals of for_each_ordered (stream.h): the slot each item's result
// waits in until its turn, and the loop that starts, collects and cancels.

#ifndef ZORBE_PLATFORM_DETAIL_ORDERED_H_
#define ZORBE_PLATFORM_DETAIL_ORDERED_H_

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/park.h"

namespace zorbe::platform::detail {

template <class R>
struct OrderedSlot {
  std::optional<R> value;
  std::exception_ptr error;
  bool done = false;
  asio::cancellation_signal signal;
};

// A wake-up for the driving coroutine: its handler, parked while it waits
// and posted straight back to its own executor by the item that finishes.
// (A timer cancelled to wake it would take a trip through the runtime's
// reactor and one of its worker threads per finished item.) Everything runs
// on one strand, so a wake-up cannot slip in between the check and the
// wait; a wake-up with nobody waiting is dropped.
struct OrderedState {
  std::shared_ptr<Waiter> waiter;

  void wake() {
    if (auto w = std::move(waiter)) w->wake({});
  }
};

template <class R>
asio::awaitable<void> run_ordered_item(asio::awaitable<R> op, std::shared_ptr<OrderedSlot<R>> slot) {
  slot->value.emplace(co_await std::move(op));
}

// The body of for_each_ordered. It runs as its own coroutine thread so that
// it can turn off throw-on-cancel and always drain its operations before it
// unwinds.
template <class Item, class Op, class Consume>
asio::awaitable<void> ordered_body(std::vector<Item>& items, std::size_t limit, Op& op, Consume& consume) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using Awaitable = std::invoke_result_t<Op&, Item&&>;
  using R = typename Awaitable::value_type;
  using Slot = OrderedSlot<R>;
  const std::size_t n = limit == 0 ? 1 : limit;

  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<OrderedState>();
  std::deque<std::shared_ptr<Slot>> window;
  std::size_t next = 0;

  // Returns when woken or when this body is cancelled; the loop looks at
  // both.
  auto wait_for_wakeup = [&]() -> asio::awaitable<void> {
    co_await async_park(
        asio::as_tuple(asio::use_awaitable), [state](std::shared_ptr<Waiter> w) { state->waiter = std::move(w); },
        [](const std::shared_ptr<Waiter>& w) { w->wake(asio::error::operation_aborted); });
  };
  // Cancels what is still running and waits until all of it has ended.
  auto drain = [&]() -> asio::awaitable<void> {
    for (auto& s : window) {
      if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
    }
    for (auto& s : window) {
      while (!s->done) co_await wait_for_wakeup();
    }
    window.clear();
  };

  for (;;) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_await drain();
      throw std::system_error(asio::error::operation_aborted, "for_each_ordered cancelled");
    }
    // Results already waiting are handed on before anything new starts, so
    // that an early failure queued behind a slow item ends the call without
    // starting more work once that item is through.
    while (!window.empty() && window.front()->done) {
      auto front = std::move(window.front());
      window.pop_front();
      if (front->error) {
        co_await drain();
        std::rethrow_exception(front->error);
      }
      if (!consume(std::move(*front->value))) {
        co_await drain();
        co_return;
      }
    }
    while (window.size() < n && next < items.size()) {
      auto slot = std::make_shared<Slot>();
      window.push_back(slot);
      asio::co_spawn(ex, run_ordered_item<R>(op(std::move(items[next++])), slot),
                     asio::bind_cancellation_slot(slot->signal.slot(), [state, slot](std::exception_ptr e) {
                       slot->error = e;
                       slot->done = true;
                       state->wake();
                     }));
    }
    if (window.empty()) co_return;
    if (!window.front()->done) co_await wait_for_wakeup();
  }
}

}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_ORDERED_H_
