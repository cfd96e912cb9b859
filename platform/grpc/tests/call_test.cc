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

    // A held message reads the same once the message's memory has gone: it
    // keeps references to the transport's buffers (runs four times as long,
    // so that the longer ones are not held inline by their slices), or
    // copies plain runs.
    std::string expected;
    for (char c : text) expected.append(4, c);
    std::string source = expected;
    std::vector<::grpc::Slice> slices;
    slices.reserve(layout.size());  // inline bytes must not move
    std::vector<GrpcMessage::Run> source_runs;
    std::vector<GrpcMessage::Run> slice_runs;
    at = 0;
    for (size_t n : layout) {
      source_runs.push_back({source.data() + at, 4 * n});
      slices.emplace_back(source.data() + at, 4 * n);
      slice_runs.push_back({reinterpret_cast<const char*>(slices.back().begin()), 4 * n});
      at += 4 * n;
    }
    const GrpcHeldMessage held[] = {GrpcMessage(slice_runs, source.size(), scratch, slices).hold(),
                                    GrpcMessage(source_runs, source.size(), scratch).hold()};
    slices.clear();
    source.assign(source.size(), '-');
    for (const auto& kept : held) {
      ASSERT_EQ(kept.size(), expected.size());
      for (size_t offset = 0; offset <= expected.size(); ++offset) {
        std::string out(expected.size() - offset, '-');
        kept.copy_to(offset, out);
        EXPECT_EQ(out, expected.substr(offset)) << layout.size() << " runs, held, at " << offset;
      }
    }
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
