// grpc_call against the scripted gRPC fake (a separate process).
#include "zorbe/platform/grpc/call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "remote_call_fake_process.h"
#include "zorbe/platform/grpc/channel.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;

constexpr char kMethod[] = "/zorbe.test.v1.Test/Hang";

// A call whose queue shuts down while it waits for the answer must not end
// as a success: its final status was never read.
TEST(GrpcCallTest, QueueShutdownDuringACallFailsIt) {
  FakeScript script;
  script.add(kMethod, FakeAnswer::hanging());
  FakeServer server(script);
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  auto queue = GrpcCompletionQueue::create();
  GrpcChannelSettings settings;
  settings.target = server.address();
  GrpcTransport transport{queue, make_grpc_channel(settings)};

  std::optional<GrpcStatus> status;
  int messages = 0;
  std::thread caller([&] {
    GrpcCallRequest request;
    request.method = kMethod;
    request.messages.push_back(Bytes{'x'});
    auto done = runtime.block_on(grpc_call(transport, std::move(request), [&](const GrpcMessage&, const HeaderList&) {
      ++messages;
      return std::optional<GrpcStatus>();
    }));
    if (done) status = std::move(*done);
  });
  ASSERT_EQ(server.wait_for_calls(1, std::chrono::milliseconds(5000)).size(), 1u);
  queue->shutdown();
  caller.join();

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->to_string(),
            "status: Cancelled, message: \"Cancelled: the transport shut down during the call\", details: [], "
            "metadata: MetadataMap { headers: {} }");
  EXPECT_EQ(messages, 0);
}

}  // namespace
}  // namespace zorbe::platform
