// A client alive at fork(): the child never hangs on its copy, every
// operation there fails at once, and the parent's client keeps working.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "remote_call_fake_process.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/remote_call/blocking.h"
#include "zorbe/runtime/v1/runtime.pb.h"

namespace zorbe::remote_call {
namespace {

using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeServer;

const std::string kEnqueue(protos::kEnqueueRemoteCallPath);
constexpr const char* kInheritedText =
    "runtime error: the client was created in the parent process before fork(); create a new "
    "client in this process";

// Exit codes of the child: what it found wrong.
enum ChildOutcome : int { kAllWell = 0, kWrongError = 10, kWrongPoll = 11, kNewClientFailed = 12 };

#if defined(__SANITIZE_ADDRESS__)
// A child that exits while the parent's client is alive abandons what only
// the parent's threads point to; the leak check at its exit would report it.
volatile int skip_leak_check_at_exit = 0;
}  // namespace
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return skip_leak_check_at_exit;
}
namespace {
#endif

// Runs `body` in a child made by fork() and returns its exit code; a child
// still running after 20 s is killed by its alarm and reported as hung.
int run_forked(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool fails_as_inherited(const RemoteCallError& error) {
  return error.kind() == RemoteCallError::Kind::kRuntime && error.to_string() == kInheritedText;
}

// Every operation of an inherited client fails at once, without the network.
int use_inherited(const BlockingRemoteCallClient& client) {
  if (!fails_as_inherited(client.enqueue("f", "", std::nullopt).error())) return kWrongError;
  if (!fails_as_inherited(client.call_ipc("f", "", HeaderList{}).error())) return kWrongError;
  if (!fails_as_inherited(client.get_result_chunks("id").error())) return kWrongError;
  if (!fails_as_inherited(client.purge_function("f").error())) return kWrongError;
  if (!fails_as_inherited(client.purge_all().error())) return kWrongError;
  PollResult poll = client.poll_next("id", "cursor-3", 3);
  if (poll.status.kind() != RemoteCallStatus::Kind::kFailed || poll.cursor != "cursor-3" ||
      poll.poll_count != 3 || poll.error_message != kInheritedText) {
    return kWrongPoll;
  }
  return kAllWell;
}

class ForkTest : public ::testing::Test {
 protected:
  ForkTest() : server_(FakeScript().add(kEnqueue, answer("call-1"))) {}

  static FakeAnswer answer(std::string id) {
    zorbe::runtime::v1::EnqueueRemoteCallResponse r;
    r.set_call_id(std::move(id));
    return FakeAnswer::with_messages({std::string(platform::as_text(protos::encode(r)))});
  }

  BlockingRemoteCallClient connect() {
    RemoteCallClientConfig config;
    config.endpoint = server_.endpoint();
    config.timeout = Duration::from_millis(10'000);  // a stuck call fails instead of hanging
    auto client = BlockingRemoteCallClient::connect(std::move(config));
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }

  FakeServer server_;
};

TEST_F(ForkTest, ChildFailsAtOnceAndReleasesItsCopy) {
  auto client = std::make_unique<BlockingRemoteCallClient>(connect());
  ASSERT_EQ(client->enqueue("f", "", std::nullopt).value(), "call-1");

  EXPECT_EQ(run_forked([&] {
              const int outcome = use_inherited(*client);
              client.reset();
              return outcome;
            }),
            kAllWell);
  // Dropping the copy unused, or leaving it to the end of the process.
  EXPECT_EQ(run_forked([&] {
              client.reset();
              return kAllWell;
            }),
            kAllWell);
  EXPECT_EQ(run_forked([]() -> int {
              // The parent's threads are not in the child, so what only
              // their stacks point to would look leaked at exit.
#if defined(__SANITIZE_ADDRESS__)
              skip_leak_check_at_exit = 1;
#endif
              std::exit(kAllWell);
            }),
            kAllWell);

  // The parent's client is untouched by all of it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->enqueue("f", "", std::nullopt).value(), "call-1");
}

TEST_F(ForkTest, ChildCannotConnectAClientOfItsOwn) {
  auto client = std::make_unique<BlockingRemoteCallClient>(connect());
  ASSERT_EQ(client->enqueue("f", "", std::nullopt).value(), "call-1");
  EXPECT_EQ(run_forked([&] {
              client.reset();
              RemoteCallClientConfig config;
              config.endpoint = server_.endpoint();
              auto own = BlockingRemoteCallClient::connect(std::move(config));
              return !own && own.error().kind() == RemoteCallError::Kind::kRuntime &&
                             own.error().to_string().starts_with(
                                 "runtime error: this process was forked from one that had "
                                 "connected a client")
                         ? kAllWell
                         : kNewClientFailed;
            }),
            kAllWell);
  EXPECT_EQ(client->enqueue("f", "", std::nullopt).value(), "call-1");
  // The parent itself keeps connecting.
  EXPECT_EQ(connect().enqueue("f", "", std::nullopt).value(), "call-1");
}

TEST_F(ForkTest, MovedClientKeepsItsOwner) {
  BlockingRemoteCallClient client = connect();
  EXPECT_EQ(run_forked([&] {
              BlockingRemoteCallClient moved = std::move(client);
              return use_inherited(moved);
            }),
            kAllWell);
  EXPECT_EQ(client.enqueue("f", "", std::nullopt).value(), "call-1");
}

}  // namespace
}  // namespace zorbe::remote_call
