// Python code that an operation reaches (the token refresher, the records
// of the logging bridge) runs on the thread that made the call, also when
// the part of the operation that reaches it runs on a lane
// (platform::HttpCallerLanes). That thread already has a Python thread
// state: a lane would build and drop one for every call, so thread-locals,
// context variables and thread names seen by the Python code would change
// with the size of a listing.
//
//   co_await on_calling_thread([&] { return call_python(); });
//   to_calling_thread([record] { forward(record); });
//
// On a lane, on_calling_thread runs `fn` on the calling thread and resumes
// where it was awaited with its result, and to_calling_thread queues `fn`
// there and returns at once. Anywhere else (the calling thread itself, a
// thread outside any caller loop) both run `fn` at once.
//
// The calling thread serves its loop while it awaits the lanes, so a lane
// that awaits a call always gets its answer, also when its part is
// cancelled meanwhile (one cancelled before unwinds without the call).
// What one lane queues runs in that order, and before the
// calling thread sees anything the lane does afterwards: the end of a part
// comes back through the same queue. Only parts that the calling thread
// awaits may hand work there.
#ifndef ZORBE_NATIVE_SRC_VOLUME_CALLING_THREAD_H_
#define ZORBE_NATIVE_SRC_VOLUME_CALLING_THREAD_H_

#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/caller_loop.h"

namespace zorbe::volume::py {

// The loop of the thread that made the call when this thread is one of its
// lanes, else null.
inline platform::CallerLoop* calling_loop_of_lane() noexcept {
  platform::CallerLoop* loop = platform::CallerLoop::current();
  if (loop == nullptr || &loop->calling_loop() == loop) return nullptr;
  return &loop->calling_loop();
}

template <class F>
void to_calling_thread(F fn) {
  if (platform::CallerLoop* calling = calling_loop_of_lane()) {
    asio::post(asio::any_io_executor(calling->get_executor()), std::move(fn));
    return;
  }
  fn();
}

template <class F>
auto on_calling_thread(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  platform::CallerLoop* calling = calling_loop_of_lane();
  if (calling == nullptr) co_return fn();
  co_return co_await asio::co_spawn(
      asio::any_io_executor(calling->get_executor()),
      [](F f) -> asio::awaitable<T> { co_return f(); }(std::move(fn)), asio::use_awaitable);
}

}  // namespace zorbe::volume::py

#endif  // ZORBE_NATIVE_SRC_VOLUME_CALLING_THREAD_H_
