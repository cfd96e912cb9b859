#include "zorbe/platform/task_group.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "zorbe/platform/caller_loop.h"

namespace zorbe::platform {

namespace detail {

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
  if (!state_->running.empty() && detail::on_executor_thread(state_->executor)) state_->cancel_all();
}

asio::awaitable<void> TaskScope::end() {
  auto state = state_;
  // Each round also cancels what a member may have started meanwhile.
  while (!state->running.empty()) {
    state->cancel_all();
    co_await detail::async_park(
        asio::as_tuple(asio::use_awaitable),
        [state](std::shared_ptr<detail::Waiter> w) {
          state->joiner = std::move(w);
          if (state->running.empty()) {
            if (auto joiner = std::move(state->joiner)) joiner->wake({});
          }
        },
        // Only the members' end wakes it.
        [](const std::shared_ptr<detail::Waiter>&) {});
  }
}

}  // namespace zorbe::platform
