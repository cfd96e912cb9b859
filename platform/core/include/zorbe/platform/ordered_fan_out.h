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
// cancels and awaits the outstanding operations too, and so does an
// exception from `op` or `consume`: the operations run in a task scope
// (task_group.h), and none outlives the call.
//
// The operations are not separate tasks: they run interleaved on the
// calling task's executor, which must run one handler at a time: a strand
// (every task of a Runtime runs on one) or a caller loop. `op` and
// `consume` are called there.

#ifndef ZORBE_PLATFORM_ORDERED_FAN_OUT_H_
#define ZORBE_PLATFORM_ORDERED_FAN_OUT_H_

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/platform/detail/ordered.h"

namespace zorbe::platform {

template <class Item, class Op, class Consume>
asio::awaitable<void> for_each_ordered(std::vector<Item> items, std::size_t limit, Op op, Consume consume) {
  co_await detail::ordered_body<Item, Op, Consume>(items, limit, op, consume);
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

#endif  // ZORBE_PLATFORM_ORDERED_FAN_OUT_H_
