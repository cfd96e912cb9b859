// Ordered fan-out with bounded concurrency, the building block of bulk
// operations (uploads, downloads, lookups):
//
//   co_await for_each_ordered(items, 8, fetch_one, [&](Result r) {
//     if (!r) { first_error = r.error(); return false; }   // stop
//     out.push_back(std::move(*r));
//     return true;
//   });
//
// op(item) must return an asio::awaitable<R>. At most max(limit, 1) items
// are outstanding: started and not yet handed to `consume`. Results are
// handed on strictly in item order; one that arrives early waits in place
// and still counts against the limit. Every result that is ready in order
// is handed on before another item starts. When `consume` returns false, or the
// next result in order is an exception, the outstanding operations are
// cancelled and awaited, nothing further starts, and for_each_ordered
// returns (or rethrows that exception). Cancelling the awaiting task
// cancels and awaits the outstanding operations too, so an operation never
// outlives the call.
//
// The operations are not separate tasks: they run interleaved on the
// calling task's executor, which must be a strand (every task of a Runtime
// runs on one). `op` and `consume` are called on that strand.

#ifndef ZORBE_PLATFORM_STREAM_H_
#define ZORBE_PLATFORM_STREAM_H_

#include <chrono>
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
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zorbe::platform {

namespace detail {

template <class R>
struct OrderedSlot {
  std::optional<R> value;
  std::exception_ptr error;
  bool done = false;
  asio::cancellation_signal signal;
};

// A wake-up for the driving coroutine: a timer that never expires and is
// cancelled to wake it. Everything runs on one strand, so a wake-up cannot
// slip in between the check and the wait.
struct OrderedState {
  explicit OrderedState(const asio::any_io_executor& ex)
      : timer(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer;
};

template <class R>
asio::awaitable<void> run_ordered_item(asio::awaitable<R> op, std::shared_ptr<OrderedSlot<R>> slot) {
  slot->value.emplace(co_await std::move(op));
}

}  // namespace detail

namespace detail {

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
  auto state = std::make_shared<OrderedState>(ex);
  std::deque<std::shared_ptr<Slot>> window;
  std::size_t next = 0;

  auto wait_for_wakeup = [&]() -> asio::awaitable<void> {
    state->timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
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
                       state->timer.cancel();
                     }));
    }
    if (window.empty()) co_return;
    if (!window.front()->done) co_await wait_for_wakeup();
  }
}

}  // namespace detail

template <class Item, class Op, class Consume>
asio::awaitable<void> for_each_ordered(std::vector<Item> items, std::size_t limit, Op op, Consume consume) {
  co_await asio::co_spawn(co_await asio::this_coro::executor,
                          detail::ordered_body<Item, Op, Consume>(items, limit, op, consume), asio::use_awaitable);
}

// The results of op(item) for all items, in item order; an exception from
// an operation is rethrown after the others were cancelled.
template <class Item, class Op>
auto collect_ordered(std::vector<Item> items, std::size_t limit, Op op)
    -> asio::awaitable<std::vector<typename std::invoke_result_t<Op&, Item&&>::value_type>> {
  std::vector<typename std::invoke_result_t<Op&, Item&&>::value_type> out;
  out.reserve(items.size());
  co_await for_each_ordered(std::move(items), limit, std::move(op), [&out](auto&& r) {
    out.push_back(std::move(r));
    return true;
  });
  co_return out;
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_STREAM_H_
