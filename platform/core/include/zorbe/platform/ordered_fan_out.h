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
// handed on strictly in item order, one at a time; one that arrives early
// waits in place and still counts against the limit. Every result that is
// ready in order is handed on before another item starts. The first items
// start in item order, and before any later one. When `consume` returns
// false, or the next result in order is an exception, the outstanding
// operations are cancelled and awaited, nothing further starts, and
// for_each_ordered returns (or rethrows that exception). Cancelling the
// awaiting task cancels and awaits the outstanding operations too, and so
// does an exception from `consume`: the operations run in a task scope
// (task_group.h), and none outlives the call. An exception from `op` is
// its item's.
//
// Where item j runs (Placement):
//
//   here       the awaiting task's executor, interleaved with it; it must
//              run one handler at a time: a strand (every task of a Runtime
//              runs on one) or a caller loop
//   on_lanes   lane j mod N of N executors of other threads, each lane
//              running its items one after another (a caller loop's
//              helper threads, say)
//
// Either way nobody hands the items out: the runner of a lane (or of a
// place in the window) that ends an item hands on what it made ready,
// starts its own next item and wakes only the runners it let in; the
// awaiting task wakes when the run is over. So on lanes no thread
// hand-over per item lies on the critical path. `op` is called where its
// item runs, `consume` where the item that made a result ready ended; on
// lanes both must be safe to call from their threads, and the lanes must
// outlive the call.

#ifndef ZORBE_PLATFORM_ORDERED_FAN_OUT_H_
#define ZORBE_PLATFORM_ORDERED_FAN_OUT_H_

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zorbe/platform/detail/ordered.h"

namespace zorbe::platform {

// Where the items of for_each_ordered run (see above).
class Placement {
 public:
  static Placement here() { return Placement({}); }
  // No lanes: here.
  static Placement on_lanes(std::vector<asio::any_io_executor> lanes) { return Placement(std::move(lanes)); }

  // Empty: here.
  const std::vector<asio::any_io_executor>& lanes() const noexcept { return lanes_; }

 private:
  explicit Placement(std::vector<asio::any_io_executor> lanes) : lanes_(std::move(lanes)) {}

  std::vector<asio::any_io_executor> lanes_;
};

template <class Item, class Op, class Consume>
asio::awaitable<void> for_each_ordered(std::vector<Item> items, std::size_t limit, Placement where, Op op,
                                       Consume consume) {
  co_await detail::ordered_body<Item, Op, Consume>(items, limit, where.lanes(), op, consume);
}

template <class Item, class Op, class Consume>
asio::awaitable<void> for_each_ordered(std::vector<Item> items, std::size_t limit, Op op, Consume consume) {
  co_await detail::ordered_body<Item, Op, Consume>(items, limit, {}, op, consume);
}

// The results of op(item) for all items, in item order; an exception from
// an operation is rethrown after the others were cancelled.
template <class Item, class Op>
auto collect_ordered(std::vector<Item> items, std::size_t limit, Placement where, Op op)
    -> asio::awaitable<std::vector<typename std::invoke_result_t<Op&, Item&&>::value_type>> {
  std::vector<typename std::invoke_result_t<Op&, Item&&>::value_type> out;
  out.reserve(items.size());
  co_await for_each_ordered(std::move(items), limit, std::move(where), std::move(op), [&out](auto&& r) {
    out.push_back(std::move(r));
    return true;
  });
  co_return out;
}

template <class Item, class Op>
auto collect_ordered(std::vector<Item> items, std::size_t limit, Op op)
    -> asio::awaitable<std::vector<typename std::invoke_result_t<Op&, Item&&>::value_type>> {
  co_return co_await collect_ordered(std::move(items), limit, Placement::here(), std::move(op));
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_ORDERED_FAN_OUT_H_
