// parallel_for_on_lanes: parallel_for (concurrency.h) whose items run on
// lanes, more threads like the calling one (platform::HttpCallerLanes).
//
//   platform::HttpCallerLanes lanes(*platform::HttpCallerLoop::of(executor), 4);
//   auto results = co_await parallel_for_on_lanes(std::move(items), 4, lanes, operation);
//
// Item j runs on lane j mod lanes.size(), so each lane works on its items
// one after another. The rules are those of parallel_for: an item starts
// only once every item at least max(limit, 1) places before it has ended
// well, so the items in progress lie within max(limit, 1) consecutive
// items starting at the earliest one not yet ended; results come back in
// item order; the first error in item order ends the call, with the items
// still running cancelled and awaited and no later item started. An
// exception escaping an item becomes that item's error. Abandoning the call
// cancels and awaits every item too. The first item of each lane starts in
// item order, each once the one before has given way for the first time
// (has its first request under way): the lanes' threads would otherwise
// race, and a listing's first requests would go out in any order.
//
// What differs is who starts the items. parallel_for starts each one from
// the awaiting operation's thread, which every item's end must wake first.
// Here the lane that moves the window on starts its own next item at once
// and wakes only the lanes it lets go; the awaiting operation wakes when
// the run is over. A directory of thousands of small files spent about a
// tenth of its time on those hand-overs.
//
// `operation` is called on the lanes, several calls at once: it, and what
// it refers to, must be safe to use from several threads. `lanes` must
// hold at least one lane, and the awaiting operation must run on the
// caller loop they were made from.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_LANES_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_LANES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/sync.h"
#include "zorbe/volume/error.h"
#include "transport/errors.h"
#include "transport/parallel_for.h"

namespace zorbe::volume {
namespace lanes_detail {

// The window shared by the lanes of one call; every member but the
// semaphores is guarded by `mutex`.
template <class R>
struct Window {
  static constexpr std::size_t kNotWaiting = std::numeric_limits<std::size_t>::max();
  enum class Turn { kGo, kWait, kOver };

  Window(std::size_t items, std::size_t limit, std::size_t lanes)
      : limit(limit), first_round(lanes), outcomes(items), waiting_for(lanes, kNotWaiting) {
    let_go.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) let_go.emplace_back(0);
  }

  // Whether `lane` may start item j now; when it must wait, it is let go
  // through let_go[lane].
  Turn take(std::size_t lane, std::size_t j) {
    std::lock_guard lock(mutex);
    if (over) return Turn::kOver;
    if (may_start(j)) return Turn::kGo;
    waiting_for[lane] = j;
    return Turn::kWait;
  }

  // Records item j's outcome, moves the window on and lets go the lanes
  // whose next item it lets in (all of them once the run is over). True
  // when this outcome ended the run.
  bool finish(std::size_t j, VolumeResult<R> outcome) {
    bool ended = false;
    std::vector<std::size_t> go;
    {
      std::lock_guard lock(mutex);
      outcomes[j] = std::move(outcome);
      while (earliest < outcomes.size() && outcomes[earliest] && outcomes[earliest]->has_value()) ++earliest;
      if (!over && earliest < outcomes.size() && outcomes[earliest]) ended = over = true;
      go = to_let_go();
    }
    for (std::size_t k : go) let_go[k].add_permits(1);
    return ended;
  }

  // Item j of the first round has got going (it waits for its first
  // answer, or has ended): the next one may start.
  void got_going(std::size_t j) {
    std::vector<std::size_t> go;
    {
      std::lock_guard lock(mutex);
      going = std::max(going, j + 1);
      go = to_let_go();
    }
    for (std::size_t k : go) let_go[k].add_permits(1);
  }

  bool in_first_round(std::size_t j) const { return j < first_round; }

  bool is_over() {
    std::lock_guard lock(mutex);
    return over;
  }

  // With the lock held. The first round (an item per lane) starts in item
  // order, each item once the one before has got going, so the service
  // sees the first requests in listing order rather than in the order the
  // lanes' threads happen to wake.
  bool may_start(std::size_t j) const { return j < earliest + limit && (j >= first_round || j <= going); }

  // With the lock held: the waiting lanes that may go on now, no longer
  // counted as waiting.
  std::vector<std::size_t> to_let_go() {
    std::vector<std::size_t> go;
    for (std::size_t k = 0; k < waiting_for.size(); ++k) {
      if (waiting_for[k] != kNotWaiting && (over || may_start(waiting_for[k]))) {
        waiting_for[k] = kNotWaiting;
        go.push_back(k);
      }
    }
    return go;
  }

  std::mutex mutex;
  const std::size_t limit;
  const std::size_t first_round;
  std::size_t earliest = 0;  // every item before it has ended well
  std::size_t going = 0;     // the first-round items before it have got going
  bool over = false;         // an error reached the front: nothing more starts
  std::vector<std::optional<VolumeResult<R>>> outcomes;
  std::vector<std::size_t> waiting_for;       // per lane, the item it waits to start
  std::vector<platform::Semaphore> let_go;    // per lane
  platform::Semaphore caller{0};              // a permit per lane that ended, and when over
};

// One lane's share of the items: j = lane, lane + lanes, ...
template <class R, class Item, class Operation>
asio::awaitable<void> run_lane(std::shared_ptr<Window<R>> window, std::vector<Item>& items, Operation& operation,
                               std::size_t lane, std::size_t lanes) {
  using Turn = typename Window<R>::Turn;
  for (std::size_t j = lane; j < items.size(); j += lanes) {
    for (;;) {
      const Turn turn = window->take(lane, j);
      if (turn == Turn::kOver) co_return;
      if (turn == Turn::kGo) break;
      auto permit = co_await window->let_go[lane].acquire();
      if (permit) permit->forget();
    }
    if (window->in_first_round(j)) {
      // Runs on this lane once the item has given way for the first time:
      // after its first request is on its way, or after its end.
      asio::post(co_await asio::this_coro::executor, [window, j] { window->got_going(j); });
    }
    std::optional<VolumeResult<R>> outcome;
    std::exception_ptr escaped;
    try {
      outcome.emplace(co_await operation(std::move(items[j])));
    } catch (...) {
      escaped = std::current_exception();
    }
    if (escaped) {
      // This lane's own cancellation keeps unwinding; anything else is the
      // item's error.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
      outcome.emplace(std::unexpected(error_from_exception(escaped)));
    }
    if (window->finish(j, std::move(*outcome))) window->caller.add_permits(1);
  }
}

// The awaiting side, a coroutine of its own so that it can turn off
// throw-on-cancel and always await its lanes before it unwinds.
template <class R, class Item, class Operation>
asio::awaitable<VolumeResult<std::vector<R>>> lanes_body(std::vector<Item>& items, std::size_t limit,
                                                        const platform::HttpCallerLanes& lanes,
                                                        Operation& operation) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  const std::size_t count = std::min(lanes.size(), items.size());
  auto window = std::make_shared<Window<R>>(items.size(), limit, count);
  // Touched on this coroutine's executor only: the lanes' completions are
  // bound to it.
  struct Loop {
    asio::cancellation_signal signal;
    bool ended = false;
    std::exception_ptr error;
  };
  auto loops = std::make_shared<std::vector<Loop>>(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      asio::co_spawn(lanes.executor(i), run_lane<R>(window, items, operation, i, count),
                     asio::bind_cancellation_slot(
                         (*loops)[i].signal.slot(),
                         asio::bind_executor(ex, [loops, window, i](std::exception_ptr error) {
                           (*loops)[i].ended = true;
                           (*loops)[i].error = error;
                           window->caller.add_permits(1);
                         })));
    } catch (...) {
      // Out of memory: the lanes already running are stopped below, as
      // after any lane that failed.
      (*loops)[i].ended = true;
      (*loops)[i].error = std::current_exception();
    }
  }
  bool abandoned = false;
  bool stopping = false;
  for (;;) {
    const bool all_ended = std::ranges::all_of(*loops, [](const Loop& l) { return l.ended; });
    if (all_ended) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) abandoned = true;
    // A lane that ended early (only a failure outside its items does) would
    // leave the others waiting for its items: stop them all.
    const bool lane_failed = std::ranges::any_of(*loops, [](const Loop& l) { return l.ended && l.error; });
    if (!stopping && (abandoned || lane_failed || window->is_over())) {
      stopping = true;
      for (auto& l : *loops) {
        if (!l.ended) l.signal.emit(asio::cancellation_type::terminal);
      }
    }
    try {
      auto permit = co_await window->caller.acquire();
      if (permit) permit->forget();
    } catch (const std::system_error&) {
      // Cancelled: looked at on the next round.
    }
  }
  if (abandoned) throw std::system_error(asio::error::operation_aborted, "parallel_for_on_lanes cancelled");

  std::lock_guard lock(window->mutex);
  std::vector<R> results;
  results.reserve(items.size());
  for (auto& outcome : window->outcomes) {
    if (!outcome) {
      // Never ended: its lane failed outside its items.
      for (const Loop& l : *loops) {
        if (l.error) co_return std::unexpected(error_from_exception(l.error));
      }
      co_return std::unexpected(VolumeClientError::transport("background task failed"));
    }
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    results.push_back(std::move(**outcome));
  }
  co_return results;
}

}  // namespace lanes_detail

template <class Item, class Operation,
          class R = typename std::invoke_result_t<Operation&, Item>::value_type::value_type>
asio::awaitable<VolumeResult<std::vector<R>>> parallel_for_on_lanes(std::vector<Item> items, std::uint64_t limit,
                                                                   const platform::HttpCallerLanes& lanes,
                                                                   Operation operation) {
  if (items.empty()) co_return std::vector<R>();
  const std::size_t window = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor,
                                    lanes_detail::lanes_body<R>(items, window, lanes, operation),
                                    asio::use_awaitable);
}

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_PARALLEL_LANES_H_
