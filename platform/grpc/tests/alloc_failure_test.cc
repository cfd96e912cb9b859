// An event of a gRPC operation whose hand-over to the awaiting coroutine
// cannot be allocated still reaches it: a caller loop queues it as it is,
// a runtime's strand takes it once memory is back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "zorbe/platform/alloc_faults.h"
#include "zorbe/platform/grpc/completion_queue.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

// The `ok` of an operation that the queue's thread completes: an alarm set
// to fire at once on the client's queue.
asio::awaitable<bool> alarm_event(GrpcCompletionQueue& queue) {
  auto alarm = std::make_shared<::grpc::Alarm>();
  co_return co_await queue.async_wait(
      [&queue, alarm](void* tag) { alarm->Set(queue.queue(), gpr_now(GPR_CLOCK_MONOTONIC), tag); }, nullptr,
      asio::use_awaitable);
}

TEST(GrpcAllocFailureTest, EventsReachTheirOperationWhenTheHandOverFails) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto queue = GrpcCompletionQueue::create();
  {
    // From the queue's thread to a caller loop, whose queue cannot grow.
    inject_alloc_failures(AllocFault::kHandOver, kEveryPass);
    inject_alloc_failures(AllocFault::kLoopQueue, kEveryPass);
    GrpcCallerLoop loop(runtime.executor());
    auto ok = loop.run(alarm_event(*queue));
    inject_alloc_failures(AllocFault::kHandOver, 0);
    inject_alloc_failures(AllocFault::kLoopQueue, 0);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(*ok);
  }
  {
    // To a task of the runtime, after a few refusals.
    inject_alloc_failures(AllocFault::kHandOver, 3);
    auto ok = runtime.block_on(alarm_event(*queue));
    inject_alloc_failures(AllocFault::kHandOver, 0);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(*ok);
  }
  queue->shutdown();
}

}  // namespace
}  // namespace zorbe::platform
