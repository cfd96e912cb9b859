// grpc_call against the scripted gRPC fake (a separate process).
#include "zorbe/platform/grpc/call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_call_fake_process.h"
#include "zorbe/platform/grpc/channel.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;

constexpr char kMethod[] = "/zorbe.test.v1.Test/Hang";

// Every range of a message reads the same whatever runs the transport split
// it into, empty runs included.
TEST(GrpcMessageTest, RangesAndWholeReadTheSameAcrossRuns) {
  const std::string text = "abcdefghi";
  const std::vector<std::vector<size_t>> layouts = {{9}, {3, 0, 5, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 9, 0}};
  for (const auto& layout : layouts) {
    std::vector<GrpcMessage::Run> runs;
    size_t at = 0;
    for (size_t n : layout) {
      runs.push_back({text.data() + at, n});
      at += n;
    }
    std::string scratch;
    GrpcMessage message(runs, text.size(), scratch);
    for (size_t offset = 0; offset <= text.size(); ++offset) {
      for (size_t length = 0; offset + length <= text.size(); ++length) {
        std::string out(length, '-');
        message.copy_to(offset, {out.data(), length});
        EXPECT_EQ(out, text.substr(offset, length)) << layout.size() << " runs, at " << offset;
      }
    }
    EXPECT_EQ(message.bytes(), text);
    // A message in one run is read where it lies, without a copy.
    EXPECT_EQ(message.bytes().data() == text.data(), layout.size() == 1);
  }
  std::string scratch = "left over";
  EXPECT_EQ(GrpcMessage({}, 0, scratch).bytes(), "");
}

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
