#include "zorbe/platform/grpc/completion_queue.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

// What a refused operation's handler found when it ran.
struct Seen {
  std::optional<bool> ok;
  bool started = false;
  bool released = false;  // the operation's functions had let go of what they own
};

enum class Handler { kPlain, kWithCancellationSlot, kAwaited };

// Refuses one operation whose functions own a value between them, as a
// call's functions own its state, and notes what its handler finds.

asio::awaitable<Seen> refused_operation(GrpcCompletionQueue& queue, Handler kind) {
  Seen seen;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::function<void(void*)> start = [&seen, held](void*) { seen.started = true; };
  std::function<void()> cancel = [held] {};
  held.reset();
  auto note = [&](bool ok) {
    seen.ok = ok;
    seen.released = watch.expired();
  };
  asio::cancellation_signal signal;
  switch (kind) {
    case Handler::kPlain:  // runs on the system executor
      queue.async_wait(std::move(start), std::move(cancel), note);
      break;
    case Handler::kWithCancellationSlot:
      queue.async_wait(std::move(start), std::move(cancel), asio::bind_cancellation_slot(signal.slot(), note));
      break;
    case Handler::kAwaited:
      note(co_await queue.async_wait(std::move(start), std::move(cancel), asio::use_awaitable));
      break;
  }
  co_return seen;
}

// An operation the closed queue refuses may complete at once, on the
// initiating thread, and so deliver its result before the initiation has
// returned. The functions it was handed own what the operation works on (a
// call's state, and through it the channel): they must be gone by then, or
// that state is freed on the initiating thread after the waiting thread has
// taken the result and moved on.
TEST(GrpcCompletionQueueTest, RefusedOperationHoldsNothingOnceItsHandlerRuns) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto queue = GrpcCompletionQueue::create();
  queue->shutdown();
  // Every handler runs inline: the coroutine is on the runtime strand that
  // initiates the operation, as a call is.
  for (Handler kind : {Handler::kPlain, Handler::kWithCancellationSlot, Handler::kAwaited}) {
    auto seen = runtime.block_on(refused_operation(*queue, kind));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->ok, std::optional<bool>(false)) << "handler " << static_cast<int>(kind);
    EXPECT_FALSE(seen->started) << "handler " << static_cast<int>(kind);
    EXPECT_TRUE(seen->released) << "handler " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace zorbe::platform
