// Internals of for_each_ordered (ordered_fan_out.h): the window its runners share,
// and the runners themselves.
//
// The items are dealt to runners: runner r runs items r, r + R, r + 2R, ...
// one after another, R being the window (on the awaiting task's executor)
// or the number of lanes (on lanes). Nobody hands an item to a runner: a
// runner that ends an item records it in the window, hands on in item
// order what has become ready, starts its own next item when the window
// lets it in and wakes only the runners whose next item it let in. The
// awaiting task wakes when a runner ends: once at the end of a run that
// goes well, at once when the run is over early. Where the runners run on
// other threads, that is what keeps a thread hand-over per item off the
// critical path; on the awaiting task's executor it costs nothing either.

#ifndef ZORBE_PLATFORM_DETAIL_ORDERED_H_
#define ZORBE_PLATFORM_DETAIL_ORDERED_H_

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/park.h"
#include "zorbe/platform/task_group.h"

namespace zorbe::platform::detail {

// The window of one run, shared by its runners (on any thread) and the
// awaiting task. Every member is guarded by `mutex_`.
template <class R>
class OrderedWindow : public std::enable_shared_from_this<OrderedWindow<R>> {
 public:
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;  // what the item threw
  };

  // The first round, an item per runner, starts in item order and before
  // any later item: each once got_going() was called for the one before.
  OrderedWindow(std::size_t items, std::size_t limit, std::size_t runners)
      : items_(items), limit_(limit), first_round_(runners), slots_(std::min(limit, items)), waiting_(runners) {}

  // Waits until runner `runner` may start item j; false when the run is
  // over and nothing more starts. Throws operation_aborted when the runner
  // is cancelled meanwhile.
  asio::awaitable<bool> wait_turn(std::size_t runner, std::size_t j) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (over_) co_return false;
        if (may_start(j)) co_return true;
      }
      auto self = this->shared_from_this();
      auto [ec] = co_await async_park(
          asio::as_tuple(asio::use_awaitable),
          [self, runner, j](std::shared_ptr<Waiter> w) {
            {
              std::lock_guard lock(self->mutex_);
              if (!self->over_ && !self->may_start(j)) {
                self->waiting_[runner] = Waiting{j, std::move(w)};
                return;
              }
            }
            w->wake({});
          },
          [self, runner](const std::shared_ptr<Waiter>& w) {
            {
              std::lock_guard lock(self->mutex_);
              if (self->waiting_[runner].waiter != w) return;  // already let go
              self->waiting_[runner].waiter.reset();
            }
            w->wake(asio::error::operation_aborted);
          });
      throw_if_park_failed(ec);
      if (ec) throw std::system_error(ec, "for_each_ordered cancelled");
    }
  }

  bool in_first_round(std::size_t j) const { return j < first_round_; }

  // Item j of the first round has got going: it has given way for the
  // first time (it waits for something, or has ended). The next one may
  // start.
  void got_going(std::size_t j) {
    std::vector<std::shared_ptr<Waiter>> go;
    {
      std::lock_guard lock(mutex_);
      going_ = std::max(going_, j + 1);
      go = to_let_go();
    }
    for (auto& w : go) w->wake({});
  }

  // Records item j's outcome and hands on, through `consume`, every outcome
  // now ready in item order; then lets go the runners whose next item the
  // window lets in (all of them once the run is over). One runner hands
  // on at a time: one that finds another doing so leaves its outcome to it.
  template <class Consume>
  void finish(std::size_t j, Outcome outcome, Consume& consume) {
    std::vector<std::shared_ptr<Waiter>> go;
    {
      std::unique_lock lock(mutex_);
      slot(j) = std::move(outcome);
      if (handing_on_ || over_) return;
      handing_on_ = true;
      while (!over_ && consumed_ < items_ && slot(consumed_)) {
        Outcome front = std::move(*slot(consumed_));
        slot(consumed_).reset();
        lock.unlock();
        bool keep = false;
        std::exception_ptr failed = std::move(front.error);
        if (!failed) {
          try {
            keep = consume(std::move(*front.value));
          } catch (...) {
            failed = std::current_exception();
          }
        }
        lock.lock();
        if (keep) {
          ++consumed_;
        } else {
          over_ = true;
          failure_ = failed;
        }
      }
      handing_on_ = false;
      go = to_let_go();
    }
    for (auto& w : go) w->wake({});
  }

  bool over() {
    std::lock_guard lock(mutex_);
    return over_;
  }

  // The exception that ended the run: an item's, or one `consume` threw.
  std::exception_ptr failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  struct Waiting {
    std::size_t item = 0;
    std::shared_ptr<Waiter> waiter;
  };

  // The outcome of item j, from when it ends until it is handed on. The
  // items outstanding lie within `limit_` consecutive ones, so they never
  // share a slot.
  std::optional<Outcome>& slot(std::size_t j) { return slots_[j % slots_.size()]; }

  // Item j is not handed on yet.
  bool may_start(std::size_t j) const { return j - consumed_ < limit_ && going_ >= std::min(j, first_round_); }

  // The waiting runners that may go on now, in the order of their items,
  // no longer counted as waiting.
  std::vector<std::shared_ptr<Waiter>> to_let_go() {
    std::vector<Waiting*> ready;
    for (Waiting& w : waiting_) {
      if (w.waiter && (over_ || may_start(w.item))) ready.push_back(&w);
    }
    std::ranges::sort(ready, {}, &Waiting::item);
    std::vector<std::shared_ptr<Waiter>> go;
    go.reserve(ready.size());
    for (Waiting* w : ready) go.push_back(std::move(w->waiter));
    return go;
  }

  std::mutex mutex_;
  const std::size_t items_;
  const std::size_t limit_;
  const std::size_t first_round_;
  std::size_t consumed_ = 0;  // items handed on; the window starts here
  std::size_t going_ = 0;     // the first-round items before it have got going
  bool handing_on_ = false;
  bool over_ = false;  // nothing more starts or is handed on
  std::exception_ptr failure_;
  std::vector<std::optional<Outcome>> slots_;
  std::vector<Waiting> waiting_;  // per runner
};

// One runner: items first, first + step, ... while the run lasts. With
// `reports_going` it tells the window when its first item got going.
template <class R, class Item, class Op, class Consume>
asio::awaitable<bool> run_ordered_items(std::shared_ptr<OrderedWindow<R>> window, std::vector<Item>& items, Op& op,
                                        Consume& consume, std::size_t first, std::size_t step, bool reports_going) {
  for (std::size_t j = first; j < items.size(); j += step) {
    if (!co_await window->wait_turn(first, j)) co_return false;
    if (reports_going && window->in_first_round(j)) {
      // Runs here once the item has given way for the first time.
      asio::post(co_await asio::this_coro::executor, [window, j] { window->got_going(j); });
    }
    typename OrderedWindow<R>::Outcome outcome;
    try {
      outcome.value.emplace(co_await op(std::move(items[j])));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    // Cancelled: the run is being left and wants nothing more.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (outcome.error) std::rethrow_exception(outcome.error);
      throw std::system_error(asio::error::operation_aborted, "for_each_ordered cancelled");
    }
    window->finish(j, std::move(outcome), consume);
  }
  co_return true;
}

// The body of for_each_ordered. `lanes` empty: the runners run on the
// awaiting task's executor, one per place in the window; else one per
// lane. They run in a scope: however the run ends (the consumer stops, an
// item fails, the caller is cancelled, `op` or `consume` throws), the
// items still running are cancelled and awaited before it returns.
template <class Item, class Op, class Consume>
asio::awaitable<void> ordered_body(std::vector<Item>& items, std::size_t limit,
                                   const std::vector<asio::any_io_executor>& lanes, Op& op, Consume& consume) {
  using R = typename std::invoke_result_t<Op&, Item&&>::value_type;
  if (items.empty()) co_return;
  const std::size_t window_size = limit == 0 ? 1 : limit;
  const std::size_t runners = std::min(lanes.empty() ? window_size : lanes.size(), items.size());
  auto window = std::make_shared<OrderedWindow<R>>(items.size(), window_size, runners);
  co_await with_scope([&](TaskScope& scope) -> asio::awaitable<void> {
    TaskGroup<bool> group(scope);
    for (std::size_t r = 0; r < runners; ++r) {
      auto runner = run_ordered_items<R>(window, items, op, consume, r, runners, !lanes.empty());
      if (lanes.empty()) {
        // Runs up to its first suspension right here: its first item has
        // got going when spawn returns.
        group.spawn(std::move(runner));
        window->got_going(r);
      } else {
        // The lanes' threads would race: each first item reports itself.
        group.spawn_on(lanes[r], std::move(runner));
      }
    }
    // Throws operation_aborted when the caller is cancelled meanwhile.
    while (auto done = co_await group.next()) {
      // A runner fails outside its items only when it runs out of memory;
      // the others would wait for its items.
      if (done->error) std::rethrow_exception(done->error);
      if (window->over()) co_return;
    }
  });
  if (auto failure = window->failure()) std::rethrow_exception(failure);
}

}  // namespace zorbe::platform::detail

#endif  // ZORBE_PLATFORM_DETAIL_ORDERED_H_
