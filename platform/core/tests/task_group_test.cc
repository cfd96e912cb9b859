#include "zorbe/platform/task_group.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using namespace std::chrono_literals;

// Sleeps `ms` and returns `name`, or throws for a negative delay; counts
// the members running so that a test can see nothing outlives the group.
struct Members {
  int running = 0;  // on the owner's strand, no lock needed
  std::string seen;

  asio::awaitable<std::string> member(std::string name, int ms) {
    ++running;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{running};
    co_await sleep(Duration::from_millis(static_cast<std::uint64_t>(ms < 0 ? -ms : ms)));
    if (ms < 0) throw std::runtime_error("failed " + name);
    co_return name;
  }
};

std::string describe(const TaskOutcome<std::string>& done) {
  if (done.value) return std::to_string(done.id) + ":" + *done.value;
  try {
    std::rethrow_exception(done.error);
  } catch (const std::exception& e) {
    return std::to_string(done.id) + ":" + e.what();
  }
}

// Outcomes come in the order the members finished, each with the id its
// spawn returned and what it returned or threw; an empty group answers
// nothing at once.
TEST(TaskGroupTest, OutcomesComeInCompletionOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto r = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    Members m;
    TaskGroup<std::string> group(co_await asio::this_coro::executor);
    EXPECT_EQ(group.spawn(m.member("slow", 400)), 0u);
    EXPECT_EQ(group.spawn(m.member("bad", -200)), 1u);
    EXPECT_EQ(group.spawn(m.member("fast", 1)), 2u);
    EXPECT_EQ(group.size(), 3u);
    std::vector<std::string> out;
    while (auto done = co_await group.next()) out.push_back(describe(*done));
    EXPECT_TRUE(group.empty());
    co_return out;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"2:fast", "1:failed bad", "0:slow"}));
}

// Members run while the owner waits on something else entirely; their
// outcomes wait for it, still in completion order.
TEST(TaskGroupTest, MembersProgressWithoutTheOwner) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    Members m;
    TaskGroup<std::string> group(co_await asio::this_coro::executor);
    group.spawn(m.member("a", 200));
    group.spawn(m.member("b", 5));
    co_await sleep(Duration::from_millis(400));
    EXPECT_EQ(m.running, 0);
    std::vector<std::string> out;
    const auto before = std::chrono::steady_clock::now();
    while (auto done = co_await group.next()) out.push_back(*done->value);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10ms);
    co_return out;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"b", "a"}));
}

// cancel_all stops what still runs; join waits for it to end and drops the
// outcomes nobody took.
TEST(TaskGroupTest, CancelAllAndJoinLeaveNothingRunning) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  const auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on([]() -> asio::awaitable<int> {
    Members m;
    TaskGroup<std::string> group(co_await asio::this_coro::executor);
    group.spawn(m.member("done", 1));
    group.spawn(m.member("long", 3600000));
    group.spawn(m.member("longer", 7200000));
    auto first = co_await group.next();
    EXPECT_EQ(*first->value, "done");
    group.cancel_all();
    co_await group.join();
    EXPECT_TRUE(group.empty());
    co_return m.running;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// An owner cancelled while it waits in next() gets operation_aborted, and
// can still drain its members before it unwinds.
TEST(TaskGroupTest, CancelledOwnerStopsWaitingAndDrains) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto members = std::make_shared<Members>();
  auto owner = [](std::shared_ptr<Members> m) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    TaskGroup<std::string> group(co_await asio::this_coro::executor);
    group.spawn(m->member("long", 3600000));
    std::string seen;
    try {
      co_await group.next();
    } catch (const std::system_error& e) {
      seen = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    }
    // A second wait sees the cancellation that already came.
    try {
      co_await group.next();
    } catch (const std::system_error& e) {
      seen += e.code() == asio::error::operation_aborted ? " again" : e.what();
    }
    group.cancel_all();
    co_await group.join();
    m->seen = seen + (m->running == 0 ? ", drained" : ", still running");
  };
  auto r = rt.block_on(timeout(Duration::from_millis(20), owner(members)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the deadline won
  EXPECT_EQ(members->seen, "aborted again, drained");
}

}  // namespace
}  // namespace zorbe::platform
