#include "zorbe/platform/task_group.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <new>

#include "zorbe/platform/caller_loop.h"

namespace zorbe::platform {

namespace detail {

std::exception_ptr member_lost() noexcept {
  static const std::exception_ptr lost = std::make_exception_ptr(std::bad_alloc());
  return lost;
}

bool on_executor_thread(const asio::any_io_executor& ex) noexcept {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (const auto* loop = ex.target<CallerLoop::Executor>()) return loop->running_in_this_thread();
  if (const auto* strand = ex.target<IoStrand>()) return strand->running_in_this_thread();
  if (const auto* strand = ex.target<AnyStrand>()) return strand->running_in_this_thread();
  return false;
}

}  // namespace detail

TaskScope::~TaskScope() {
  // Left before its end: the frame is being destroyed (see the header).
  // Elsewhere than on the executor's thread the members' list is not ours
  // to read.
  if (detail::on_executor_thread(state_->executor) && !state_->running.empty()) state_->cancel_all();
}

asio::awaitable<void> TaskScope::end() {
  auto state = state_;
  // Woken whenever a member starts or ends, so that a member started by
  // another one meanwhile (while it unwinds, say) is cancelled at once
  // rather than awaited until it ends by itself.
  while (!state->running.empty()) {
    const std::uint64_t seen = state->changes;
    state->cancel_all();
    auto [ec] = co_await detail::async_park(
        asio::as_tuple(asio::use_awaitable),
        [state, seen](std::shared_ptr<detail::Waiter> w) {
          state->joiner = std::move(w);
          if (state->changes != seen) state->wake_joiner();
        },
        // Only the members' starts and ends wake it.
        [](const std::shared_ptr<detail::Waiter>&) {});
    // with_scope tries again.
    detail::throw_if_park_failed(ec);
  }
}

}  // namespace zorbe::platform
