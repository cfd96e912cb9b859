// with_scope and TaskGroup: operations started by one task, each running as
// a coroutine of its own interleaved with that task on its strand, taken
// back as they finish, and never outliving the scope they were started in.
//
//   co_return co_await with_scope([&](TaskScope& scope) -> asio::awaitable<Result> {
//     TaskGroup<Piece> group(scope);
//     group.spawn(fetch(a));
//     group.spawn(fetch(b));
//     while (auto done = co_await group.next()) use(done->id, std::move(done->value));
//     co_return result;
//   });
//
// all_or_first_failure(ops, failed) is the common case of a few operations
// that run at once and fail together: their values in the order of `ops`,
// or the first failure in time, after which the others are cancelled and
// awaited at once.
//
// The scope. with_scope(body) runs body(scope) in the awaiting task and,
// however the body ends (a value, an error it returns, an exception, the
// task's cancellation), cancels every member still running, and any that a
// member starts meanwhile, and waits until all of them have ended before it
// hands on the body's value or exception. That wait is not cut short by a
// cancellation of the task: the task sees its cancellation once the members
// are gone. So a member may use what the
// body, and the frames the body runs in, hold: they outlive it on every
// path on which the task goes on. A body that awaits what it spawned, as
// most do, finds nothing left to cancel. Only with_scope makes a scope,
// and a group is made from a scope, so no member escapes one; a blocking
// job a member awaits ends before the member does (spawn_blocking,
// runtime.h), and so before the scope.
//
// Out of memory, the scope's end does not give up: a wait it cannot make
// is tried again after a pause, on the task's thread, until the members
// have ended. A wait of the body that cannot be made throws std::bad_alloc
// in the body (see park.h), which then ends the scope as usual.
//
// Destruction of the awaiting frame. A coroutine frame suspended in the
// scope is destroyed without resuming only when its handler is dropped
// unrun: its caller loop or execution context has ended (or a primitive it
// waited on was destroyed). A destructor cannot wait, so the scope keeps
// its bookkeeping apart from the frame: what a member's end touches (its
// group's outcomes, the scope's count) is shared by the members and the
// scope, and lives as long as either. The scope's destructor cancels the
// members still running when it runs on the thread of the scope's
// executor, where they can still be reached; elsewhere that executor has
// ended with the frame's, and the members on it are dropped unrun in turn.
// A member must therefore not touch the frames above it from a destructor
// or after its own cancellation unless through state it owns or shares (a
// shared_ptr): on this path nothing else keeps them.
//
// Members on other threads (spawn_on) are not covered by this: the
// destructor waits for no member, and theirs do not end with the scope's
// executor. On the path above they are cancelled, and stop at their next
// co_await on their own thread, perhaps after the frame is gone; elsewhere
// they are not cancelled at all. A frame with members on other threads
// that use what it holds (for_each_ordered's runners on lanes use its
// items and callbacks) must therefore not be destroyed unrun while they
// run.
//
// The group. Every member makes progress on its own while the body does
// something else (waits for another member, for a permit, for I/O):
// nothing started waits for the body to drive it. next() hands out
// finished members in the order they finished, with what each returned or
// threw. cancel_all() asks the group's members still running to stop
// (terminal cancellation: a member unwinds with operation_aborted at its
// next co_await); join() waits until they have ended and drops the
// outcomes not yet taken. A group may be dropped with members running: the
// scope's end cancels and waits for them.
//
// Cancellation of the task: next() throws operation_aborted, also when the
// cancellation came while the task was not waiting on the group. The
// members are not cancelled with it (that is cancel_all()'s job, and the
// scope's at its end), and join() is not interrupted, so that a body that
// turned off throw_if_cancelled can drain its members before it unwinds.
//
// Thread-safety: a scope and its groups belong to the task that made them;
// only that task, and its members on its executor, call their members. The task's executor must run one
// handler at a time: a strand (every Runtime task runs on one) or a caller
// loop. The members run there too, except those started with spawn_on on
// another thread's executor, whose ends come back there.

#ifndef ZORBE_PLATFORM_TASK_GROUP_H_
#define ZORBE_PLATFORM_TASK_GROUP_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/caller_loop.h"
#include "zorbe/platform/detail/park.h"
#include "zorbe/platform/detail/task.h"

namespace zorbe::platform {

// One finished member of a TaskGroup.
template <class T>
struct TaskOutcome {
  std::uint64_t id = 0;       // as spawn() returned it
  std::optional<T> value;     // what it returned; absent when it threw
  std::exception_ptr error;   // what it threw (operation_aborted when cancelled)
};

namespace detail {

// What the scope knows of a member, whatever it returns.
struct ScopeMember {
  // Asks the member to stop, once: a member that is unwinding from the
  // first request is not disturbed in what it awaits meanwhile.
  void cancel() {
    if (std::exchange(cancelled, true)) return;
    signal.emit(asio::cancellation_type::terminal);
  }

  asio::cancellation_signal signal;
  bool cancelled = false;
};

// Shared by a scope and its members' completions.
struct ScopeState {
  explicit ScopeState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void started(std::shared_ptr<ScopeMember> member) {
    running.push_back(std::move(member));
    changed();
  }
  void ended(const ScopeMember* member) {
    std::erase_if(running, [member](const auto& m) { return m.get() == member; });
    changed();
  }
  // Cancels the members not yet asked to stop.
  void cancel_all() {
    // A member may end, and leave the list, while it is cancelled; no copy
    // of the list, which the scope's destructor could not allocate.
    for (std::size_t i = 0; i < running.size();) {
      std::shared_ptr<ScopeMember> member = running[i];
      if (!member->cancelled) member->cancel();
      if (i < running.size() && running[i] == member) ++i;
    }
  }
  void changed() {
    ++changes;
    wake_joiner();
  }
  void wake_joiner() {
    if (auto w = std::move(joiner)) w->wake({});
  }

  asio::any_io_executor executor;
  std::vector<std::shared_ptr<ScopeMember>> running;
  std::uint64_t changes = 0;       // members started or ended so far
  std::shared_ptr<Waiter> joiner;  // parked at the scope's end until the next change
};

// True on the thread that runs `ex`'s handlers now, where its members can
// be reached.
bool on_executor_thread(const asio::any_io_executor& ex) noexcept;

// The exception a member that ended unrun is recorded with.
std::exception_ptr member_lost() noexcept;

template <class T>
struct TaskMember : ScopeMember, QueuedCompletion {
  std::uint64_t id = 0;
  std::optional<T> value;
  // Records the member's end in its group and scope; set before it starts,
  // used once.
  std::move_only_function<void(std::exception_ptr)> on_end;
  // The thread inside spawn() while it starts the member.
  std::atomic<std::thread::id> starter;
  // Held while an end is handed to the scope's executor.
  std::shared_ptr<TaskMember> handed_over;
  // The node of the group's finished list that its outcome will fill.
  std::list<TaskOutcome<T>> outcome = std::list<TaskOutcome<T>>(1);

  void end(std::exception_ptr e) {
    if (auto f = std::exchange(on_end, nullptr)) f(std::move(e));
  }
  void run() override {
    auto self = std::move(handed_over);
    end(member_lost());
  }
  void drop() noexcept override {
    auto self = std::move(handed_over);
    on_end = nullptr;
  }
};

// The completion of a member's coroutine. Its frames are destroyed unrun,
// so this never runs, when an asynchronous operation it started failed to
// start (out of memory, as a rule): the member then ends with member_lost()
// all the same, on the scope's executor, so that its scope does not wait
// for it forever.
template <class T>
class MemberEnded {
 public:
  MemberEnded(std::shared_ptr<TaskMember<T>> member, asio::any_io_executor scope_executor)
      : member_(std::move(member)), scope_executor_(std::move(scope_executor)) {}
  MemberEnded(MemberEnded&&) noexcept = default;
  MemberEnded& operator=(MemberEnded&&) = delete;
  ~MemberEnded() {
    // Not started (spawn() throws): its own.
    if (!member_ || member_->starter.load() == std::this_thread::get_id()) return;
    if (on_executor_thread(scope_executor_)) {
      member_->end(member_lost());
    } else {
      member_->handed_over = member_;
      hand_over(scope_executor_, *member_);
    }
  }
  void operator()(std::exception_ptr e) { std::exchange(member_, nullptr)->end(std::move(e)); }

 private:
  std::shared_ptr<TaskMember<T>> member_;
  asio::any_io_executor scope_executor_;
};

template <class T>
struct TaskGroupState {
  std::vector<std::shared_ptr<TaskMember<T>>> running;
  // A list, so that a member's end takes no memory: each member brings
  // the node its outcome goes into.
  std::list<TaskOutcome<T>> finished;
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

class TaskScope;

template <class Body>
auto with_scope(Body body) -> std::invoke_result_t<Body&, TaskScope&>;

class TaskScope {
 public:
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // See "Destruction of the awaiting frame" above; after the scope's end
  // nothing is left to do.
  ~TaskScope();

  const asio::any_io_executor& executor() const noexcept { return state_->executor; }
  // Members of every group of the scope that have not ended.
  std::size_t running() const noexcept { return state_->running.size(); }

 private:
  template <class Body>
  friend auto with_scope(Body body) -> std::invoke_result_t<Body&, TaskScope&>;
  template <class T>
  friend class TaskGroup;

  explicit TaskScope(asio::any_io_executor ex) : state_(std::make_shared<detail::ScopeState>(std::move(ex))) {}
  // Cancels what still runs, and whatever a member starts meanwhile, and
  // waits until all of it has ended; the caller has turned off
  // throw_if_cancelled, and a cancellation does not end the wait.
  asio::awaitable<void> end();

  std::shared_ptr<detail::ScopeState> state_;
};

template <class Body>
auto with_scope(Body body) -> std::invoke_result_t<Body&, TaskScope&> {
  using R = typename std::invoke_result_t<Body&, TaskScope&>::value_type;
  TaskScope scope(co_await asio::this_coro::executor);
  std::optional<detail::Stored<R>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await body(scope);
      value.emplace();
    } else {
      value.emplace(co_await body(scope));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (scope.running() > 0) {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // Leaving while members run would free what they use: an end that
    // finds no memory to wait with tries again after a pause.
    for (unsigned attempt = 0;; ++attempt) {
      try {
        co_await scope.end();
        break;
      } catch (const std::bad_alloc&) {
        detail::wait_for_memory(attempt);
      }
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (error) std::rethrow_exception(error);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*value);
  }
}

template <class T>
class TaskGroup {
  static_assert(!std::is_void_v<T>, "a TaskGroup's members return a value");

 public:
  explicit TaskGroup(TaskScope& scope)
      : scope_(scope.state_), state_(std::make_shared<detail::TaskGroupState<T>>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `op` as a member; it runs at once up to its first suspension.
  // Returns its id: 0, 1, 2, ... in the order of the calls.
  std::uint64_t spawn(asio::awaitable<T> op) {
    return start(std::move(op), [this](std::shared_ptr<detail::TaskMember<T>> member, auto run) {
      asio::co_spawn(scope_->executor, std::move(run),
                     asio::bind_cancellation_slot(member->signal.slot(),
                                                  detail::MemberEnded<T>(member, scope_->executor)));
    });
  }

  // The same, with `op` running on `where`, the executor of another thread
  // (which must outlive the member). Its end is handed back to the scope's
  // executor, where the group and the scope see it as any member's, and a
  // cancellation reaches it on its own.
  std::uint64_t spawn_on(const asio::any_io_executor& where, asio::awaitable<T> op) {
    return start(std::move(op), [this, &where](std::shared_ptr<detail::TaskMember<T>> member, auto run) {
      asio::co_spawn(where, std::move(run),
                     asio::bind_cancellation_slot(
                         member->signal.slot(),
                         asio::bind_executor(scope_->executor, detail::MemberEnded<T>(member, scope_->executor))));
    });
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
        detail::throw_if_park_failed(ec);
        throw std::system_error(ec, "task group wait cancelled");
      }
    }
  }

  void cancel_all() {
    // A copy: emitting may not finish a member at once, but keep the list
    // out of reach of any completion all the same.
    const auto running = state_->running;
    for (const auto& member : running) member->cancel();
  }

  // Waits until no member of the group runs; outcomes not yet taken are
  // dropped.
  asio::awaitable<void> join() {
    for (unsigned short_of_memory = 0;;) {
      state_->finished.clear();
      if (state_->running.empty()) co_return;
      // Woken by the next member to end; a cancellation of the owner only
      // makes it look again, and so does a wait that could not be parked,
      // after a pause.
      if (co_await detail::await_task_change(state_) == detail::park_failed()) {
        detail::wait_for_memory(short_of_memory++);
      }
    }
  }

 private:
  template <class Launch>
  std::uint64_t start(asio::awaitable<T> op, Launch launch) {
    auto member = std::make_shared<detail::TaskMember<T>>();
    member->id = state_->next_id++;
    // Refers to the member without owning it: the member holds it, and
    // whoever ends it holds the member.
    member->on_end = [state = state_, scope = scope_, m = member.get()](std::exception_ptr e) {
      std::erase_if(state->running, [m](const auto& running) { return running.get() == m; });
      m->outcome.front() = TaskOutcome<T>{m->id, std::move(m->value), e};
      state->finished.splice(state->finished.end(), m->outcome);
      state->wake_owner();
      scope->ended(m);
    };
    state_->running.push_back(member);
    scope_->started(member);
    member->starter = std::this_thread::get_id();
    try {
      launch(member, detail::run_task_member<T>(std::move(op), member));
    } catch (...) {
      // Not started (out of memory): nothing to wait for.
      member->starter = std::thread::id();
      member->on_end = nullptr;
      std::erase(state_->running, member);
      scope_->ended(member.get());
      throw;
    }
    member->starter = std::thread::id();
    return member->id;
  }

  std::shared_ptr<detail::ScopeState> scope_;
  std::shared_ptr<detail::TaskGroupState<T>> state_;
};

// Runs every operation of `ops` at once, each a member of one scope, and
// gives their values in the order of `ops`, unless one fails first: the
// first to end with a value for which `failed` holds, or with an exception,
// ends the wait. The others are then cancelled and awaited (the scope's
// end), and the failure is handed on: its value as the error, its
// exception rethrown. Cancelling the awaiting task cancels and awaits them
// all, and unwinds with operation_aborted.
template <class T, class Failed>
asio::awaitable<std::expected<std::vector<T>, T>> all_or_first_failure(std::vector<asio::awaitable<T>> ops,
                                                                      Failed failed) {
  co_return co_await with_scope([&](TaskScope& scope) -> asio::awaitable<std::expected<std::vector<T>, T>> {
    TaskGroup<T> group(scope);
    std::vector<std::optional<T>> values(ops.size());
    for (auto& op : ops) group.spawn(std::move(op));
    while (auto done = co_await group.next()) {
      if (done->error) std::rethrow_exception(done->error);
      if (failed(std::as_const(*done->value))) co_return std::unexpected(std::move(*done->value));
      values[done->id] = std::move(done->value);
    }
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& value : values) out.push_back(std::move(*value));
    co_return out;
  });
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_TASK_GROUP_H_
