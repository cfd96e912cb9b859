// TaskGroup: operations started by one task, each running as a coroutine of
// its own interleaved with that task on its strand, and taken back as they
// finish.
//
//   TaskGroup<Result> group(co_await asio::this_coro::executor);
//   group.spawn(fetch(a));
//   group.spawn(fetch(b));
//   while (auto done = co_await group.next()) use(done->id, std::move(done->value));
//
// Every member makes progress on its own while the owner does something
// else (waits for another member, for a permit, for I/O): nothing started
// waits for the owner to drive it. next() hands out finished members in the
// order they finished, with what each returned or threw. cancel_all() asks
// every member still running to stop (terminal cancellation: it unwinds
// with operation_aborted at its next co_await); join() waits until every
// member has ended and drops the outcomes not yet taken. End a group with
// cancel_all() and join() unless every outcome was taken: a member still
// running when its group is destroyed goes on alone.
//
// Cancellation of the owner: next() throws operation_aborted, also when
// the cancellation came while the owner was not waiting on the group. The
// members are not cancelled with it (that is cancel_all()'s job), and join()
// is not interrupted, so that an owner that turned off throw_if_cancelled
// drains its members before it unwinds.
//
// Thread-safety: a group belongs to the task that made it; only that task
// calls its members. The executor it is given must be that task's strand
// (every Runtime task runs on one), where the members run too.

#ifndef ZORBE_PLATFORM_TASK_GROUP_H_
#define ZORBE_PLATFORM_TASK_GROUP_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/detail/park.h"

namespace zorbe::platform {

// One finished member of a TaskGroup.
template <class T>
struct TaskOutcome {
  std::uint64_t id = 0;       // as spawn() returned it
  std::optional<T> value;     // what it returned; absent when it threw
  std::exception_ptr error;   // what it threw (operation_aborted when cancelled)
};

namespace detail {

template <class T>
struct TaskMember {
  std::uint64_t id = 0;
  std::optional<T> value;
  asio::cancellation_signal signal;
};

template <class T>
struct TaskGroupState {
  std::vector<std::shared_ptr<TaskMember<T>>> running;
  std::deque<TaskOutcome<T>> finished;
  std::shared_ptr<Waiter> owner;  // parked in next() or join()
  std::uint64_t next_id = 0;

  void wake_owner() {
    if (auto w = std::move(owner)) w->wake({});
  }
};

template <class T>
asio::awaitable<void> run_task_member(asio::awaitable<T> op, std::shared_ptr<TaskMember<T>> member) {
  member->value.emplace(co_await std::move(op));
}

// Parks the owner until a member finishes; the error code tells whether the
// owner was cancelled meanwhile.
template <class T>
asio::awaitable<std::error_code> await_task_change(std::shared_ptr<TaskGroupState<T>> state) {
  auto [ec] = co_await async_park(
      asio::as_tuple(asio::use_awaitable),
      [state](std::shared_ptr<Waiter> w) {
        state->owner = std::move(w);
        if (!state->finished.empty() || state->running.empty()) state->wake_owner();
      },
      [state](const std::shared_ptr<Waiter>& w) {
        if (state->owner != w) return;  // already woken
        state->owner.reset();
        w->wake(asio::error::operation_aborted);
      });
  co_return ec;
}

}  // namespace detail

template <class T>
class TaskGroup {
  static_assert(!std::is_void_v<T>, "a TaskGroup's members return a value");

 public:
  explicit TaskGroup(asio::any_io_executor ex)
      : executor_(std::move(ex)), state_(std::make_shared<detail::TaskGroupState<T>>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `op` as a member; it runs at once up to its first suspension.
  // Returns its id: 0, 1, 2, ... in the order of the calls.
  std::uint64_t spawn(asio::awaitable<T> op) {
    auto member = std::make_shared<detail::TaskMember<T>>();
    member->id = state_->next_id++;
    state_->running.push_back(member);
    asio::co_spawn(executor_, detail::run_task_member<T>(std::move(op), member),
                   asio::bind_cancellation_slot(member->signal.slot(),
                                                [state = state_, member](std::exception_ptr e) {
                                                  std::erase(state->running, member);
                                                  state->finished.push_back(TaskOutcome<T>{
                                                      member->id, std::move(member->value), e});
                                                  state->wake_owner();
                                                }));
    return member->id;
  }

  // Members whose outcome has not been taken: running or finished.
  std::size_t size() const { return state_->running.size() + state_->finished.size(); }
  bool empty() const { return size() == 0; }

  // The next member to finish, at once when one has finished already;
  // nothing when the group is empty.
  asio::awaitable<std::optional<TaskOutcome<T>>> next() {
    for (;;) {
      auto cancelled = co_await asio::this_coro::cancellation_state;
      if (cancelled.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted, "task group wait cancelled");
      }
      if (!state_->finished.empty()) {
        TaskOutcome<T> out = std::move(state_->finished.front());
        state_->finished.pop_front();
        co_return out;
      }
      if (state_->running.empty()) co_return std::nullopt;
      if (auto ec = co_await detail::await_task_change(state_)) {
        throw std::system_error(ec, "task group wait cancelled");
      }
    }
  }

  void cancel_all() {
    // A copy: emitting may not finish a member at once, but keep the list
    // out of reach of any completion all the same.
    const auto running = state_->running;
    for (const auto& member : running) member->signal.emit(asio::cancellation_type::terminal);
  }

  // Waits until no member runs; outcomes not yet taken are dropped.
  asio::awaitable<void> join() {
    for (;;) {
      state_->finished.clear();
      if (state_->running.empty()) co_return;
      // Woken by the next member to end; a cancellation of the owner only
      // makes it look again.
      co_await detail::await_task_change(state_);
    }
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskGroupState<T>> state_;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_TASK_GROUP_H_
