#include "zorbe/platform/task_group.h"

#include <chrono>
#include <format>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_completion_handler.hpp>
#include <asio/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "zorbe/platform/caller_loop.h"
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

  // Waits for a blocking job of `ms`, cancelled or not.
  asio::awaitable<std::string> stubborn(int ms) {
    ++running;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{running};
    co_await spawn_blocking([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    co_return "stubborn";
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
  auto r = rt.block_on(with_scope([](TaskScope& scope) -> asio::awaitable<std::vector<std::string>> {
    Members m;
    TaskGroup<std::string> group(scope);
    EXPECT_EQ(group.spawn(m.member("slow", 400)), 0u);
    EXPECT_EQ(group.spawn(m.member("bad", -200)), 1u);
    EXPECT_EQ(group.spawn(m.member("fast", 1)), 2u);
    EXPECT_EQ(group.size(), 3u);
    std::vector<std::string> out;
    while (auto done = co_await group.next()) out.push_back(describe(*done));
    EXPECT_TRUE(group.empty());
    co_return out;
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"2:fast", "1:failed bad", "0:slow"}));
}

// Members run while the owner waits on something else entirely; their
// outcomes wait for it, still in completion order.
TEST(TaskGroupTest, MembersProgressWithoutTheOwner) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto r = rt.block_on(with_scope([](TaskScope& scope) -> asio::awaitable<std::vector<std::string>> {
    Members m;
    TaskGroup<std::string> group(scope);
    group.spawn(m.member("a", 200));
    group.spawn(m.member("b", 5));
    co_await sleep(Duration::from_millis(400));
    EXPECT_EQ(m.running, 0);
    std::vector<std::string> out;
    const auto before = std::chrono::steady_clock::now();
    while (auto done = co_await group.next()) out.push_back(*done->value);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10ms);
    co_return out;
  }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"b", "a"}));
}

// cancel_all stops what still runs; join waits for it to end and drops the
// outcomes nobody took.
TEST(TaskGroupTest, CancelAllAndJoinLeaveNothingRunning) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  const auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on(with_scope([](TaskScope& scope) -> asio::awaitable<int> {
    Members m;
    TaskGroup<std::string> group(scope);
    group.spawn(m.member("done", 1));
    group.spawn(m.member("long", 3600000));
    group.spawn(m.member("longer", 7200000));
    auto first = co_await group.next();
    EXPECT_EQ(*first->value, "done");
    group.cancel_all();
    co_await group.join();
    EXPECT_TRUE(group.empty());
    co_return m.running;
  }));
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
    co_await with_scope([m](TaskScope& scope) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      TaskGroup<std::string> group(scope);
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
    });
  };
  auto r = rt.block_on(timeout(Duration::from_millis(20), owner(members)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the deadline won
  EXPECT_EQ(members->seen, "aborted again, drained");
}

// However the body of a scope ends, the members it left running, in groups
// it may have dropped, are cancelled and have ended before the scope hands
// on the body's value or exception. A member that takes its time to end
// (here one waiting for a blocking job, which a cancellation does not cut
// short) is awaited, also when the task itself was cancelled.
TEST(TaskScopeTest, EveryWayOutOfTheBodyCancelsAndAwaitsTheMembers) {
  enum class Exit { kValue, kError, kThrow, kCancelled };
  struct Case {
    const char* name;
    Exit exit;
    std::string expected;
  };
  const Case cases[] = {
      {"a value", Exit::kValue, "value 7"},
      {"an error it returns", Exit::kError, "value -1"},
      {"an exception", Exit::kThrow, "threw body failed"},
      {"the task's cancellation", Exit::kCancelled, "elapsed"},
  };
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<Members>();
    auto body = [m, exit = c.exit](TaskScope& scope) -> asio::awaitable<int> {
      TaskGroup<std::string> kept(scope);
      kept.spawn(m->member("long", 3600000));
      {
        TaskGroup<std::string> dropped(scope);
        dropped.spawn(m->stubborn(150));
      }
      switch (exit) {
        case Exit::kValue:
          co_return 7;
        case Exit::kError:
          co_return -1;
        case Exit::kThrow:
          throw std::runtime_error("body failed");
        case Exit::kCancelled:
          co_await sleep(Duration::from_secs(3600));
      }
      co_return 0;
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on([](auto body, std::shared_ptr<Members> m, bool cancel) -> asio::awaitable<std::string> {
      std::string out;
      try {
        auto v = cancel ? co_await timeout(Duration::from_millis(50), with_scope(body))
                        : std::expected<int, PlatformError>(co_await with_scope(body));
        out = v ? "value " + std::to_string(*v) : "elapsed";
      } catch (const std::exception& e) {
        out = std::string("threw ") + e.what();
      }
      if (m->running != 0) out += ", members still running";
      co_return out;
    }(body, m, c.exit == Exit::kCancelled));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 5s);
  }
}

// A member started by another member while the scope ends (here: while the
// other one unwinds from its cancellation) is cancelled at once too, not
// awaited until it ends by itself: whether the member that started it ends
// then or goes on for a while.
TEST(TaskScopeTest, AMemberStartedWhileTheScopeEndsIsCancelledAtOnce) {
  struct Case {
    const char* name;
    int lingers_ms;  // how long the starting member goes on after the start
  };
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  for (const Case& c : {Case{"and ends", 0}, Case{"and goes on", 1000}}) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<Members>();
    auto sibling_ended = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto body = [m, sibling_ended, lingers = c.lingers_ms](TaskScope& scope) -> asio::awaitable<int> {
      auto group = std::make_shared<TaskGroup<std::string>>(scope);
      auto starter = [](std::shared_ptr<Members> m, std::shared_ptr<TaskGroup<std::string>> group,
                        std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> sibling_ended,
                        int lingers) -> asio::awaitable<std::string> {
        bool cancelled = false;
        try {
          co_await sleep(Duration::from_secs(3600));
        } catch (const std::system_error&) {
          cancelled = true;
        }
        if (cancelled) {
          group->spawn([](std::shared_ptr<Members> m, auto ended) -> asio::awaitable<std::string> {
            struct Mark {
              std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> ended;
              ~Mark() { *ended = std::chrono::steady_clock::now(); }
            } mark{ended};
            co_return co_await m->member("sibling", 5000);
          }(m, sibling_ended));
          if (lingers > 0) {
            // A wait that the cancellation, already delivered, no longer cuts short.
            co_await asio::this_coro::throw_if_cancelled(false);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(lingers));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        co_return "starter";
      };
      group->spawn(starter(m, group, sibling_ended, lingers));
      co_return 1;
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on([](auto body, std::shared_ptr<Members> m) -> asio::awaitable<int> {
      const int v = co_await with_scope(body);
      co_return m->running == 0 ? v : -1;
    }(body, m));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1) << "members still running";
    ASSERT_TRUE(sibling_ended->has_value()) << "the sibling never started";
    EXPECT_LT(**sibling_ended - started, 500ms);
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.lingers_ms));
    EXPECT_LT(elapsed, std::chrono::milliseconds(c.lingers_ms) + 2s);
  }
}

// all_or_first_failure: the values in the order of the operations however
// they finish, or the first failure in time, a value or an exception,
// with the other operations cancelled and ended by then; a cancelled
// caller ends them all too.
TEST(TaskScopeTest, AllOrFirstFailure) {
  struct Op {
    std::string name;  // "no..." names a failure
    int ms;            // negative: throws after -ms
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool caller_gives_up;  // after 100 ms
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"all succeed", {{"a", 300}, {"b", 10}, {"c", 100}}, false, "a b c"},
      {"the first failure in time", {{"slow", 3600000}, {"no-late", 400}, {"no-early", 50}}, false, "failed no-early"},
      {"an exception", {{"slow", 3600000}, {"x", -50}, {"no-late", 400}}, false, "threw failed x"},
      {"the caller gives up", {{"slow", 3600000}, {"slower", 7200000}}, true, "elapsed"},
  };
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<Members>();
    auto run = [](std::shared_ptr<Members> m, std::vector<Op> ops) -> asio::awaitable<std::string> {
      std::vector<asio::awaitable<std::string>> awaitables;
      for (const Op& op : ops) awaitables.push_back(m->member(op.name, op.ms));
      auto r = co_await all_or_first_failure(std::move(awaitables),
                                             [](const std::string& v) { return v.starts_with("no"); });
      if (!r) co_return "failed " + r.error();
      std::string out;
      for (const auto& v : *r) out += (out.empty() ? "" : " ") + v;
      co_return out;
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on([](auto run, std::shared_ptr<Members> m, std::vector<Op> ops,
                            bool gives_up) -> asio::awaitable<std::string> {
      std::string out;
      try {
        if (gives_up) {
          auto v = co_await timeout(Duration::from_millis(100), run(m, std::move(ops)));
          out = v ? *v : "elapsed";
        } else {
          out = co_await run(m, std::move(ops));
        }
      } catch (const std::exception& e) {
        out = std::string("threw ") + e.what();
      }
      if (m->running != 0) out += ", still running";
      co_return out;
    }(run, m, c.ops, c.caller_gives_up));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

// A coroutine frame suspended inside a scope and destroyed without being
// resumed (its handler dropped) cannot wait for the members: the scope
// cancels them there, and they end on their own. On the runtime and on a
// caller loop alike.
TEST(TaskScopeTest, AFrameDestroyedInsideTheScopeCancelsTheMembers) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  using Parked = std::optional<asio::any_completion_handler<void()>>;
  auto inner = [](std::shared_ptr<Members> m, std::shared_ptr<Parked> parked) -> asio::awaitable<void> {
    co_await with_scope([m, parked](TaskScope& scope) -> asio::awaitable<void> {
      TaskGroup<std::string> group(scope);
      group.spawn(m->member("long", 3600000));
      group.spawn(m->member("longer", 7200000));
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [parked](auto handler) { parked->emplace(std::move(handler)); }, asio::use_awaitable);
    });
  };
  auto outer = [&](std::shared_ptr<Members> m) -> asio::awaitable<std::string> {
    auto parked = std::make_shared<Parked>();
    asio::co_spawn(co_await asio::this_coro::executor, inner(m, parked), asio::detached);
    while (!*parked) co_await sleep(Duration::from_millis(1));
    const int before = m->running;
    parked->reset();  // the frames above the handler go with it
    const auto dropped = std::chrono::steady_clock::now();
    while (m->running > 0 && std::chrono::steady_clock::now() - dropped < 5s) co_await sleep(Duration::from_millis(1));
    co_return std::format("{} running, then {}", before, m->running);
  };
  auto on_runtime = rt.block_on(outer(std::make_shared<Members>()));
  ASSERT_TRUE(on_runtime);
  EXPECT_EQ(*on_runtime, "2 running, then 0");
  CallerLoop loop(rt.executor());
  auto on_loop = loop.run(outer(std::make_shared<Members>()));
  ASSERT_TRUE(on_loop);
  EXPECT_EQ(*on_loop, "2 running, then 0");
}

}  // namespace
}  // namespace zorbe::platform
