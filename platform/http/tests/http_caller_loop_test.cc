#include "zorbe/platform/http_caller_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "http_fake_process.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/testing/fake_process.h"

namespace zorbe::platform {
namespace {

using testing::FakeHttpServer;
using testing::thread_count;

HttpRequest short_get(std::string url) {
  HttpRequest request{"GET", std::move(url), {}, nullptr};
  request.short_exchange = true;
  return request;
}

// Sends every request in turn; the statuses, or -1 for a failed exchange.
asio::awaitable<std::vector<int>> statuses(std::shared_ptr<HttpClient> client, std::vector<HttpRequest> requests) {
  std::vector<int> out;
  for (auto& request : requests) {
    HttpResult r = co_await client->send(std::move(request));
    out.push_back(r ? r->status : -1);
  }
  co_return out;
}

class HttpCallerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 2000, "body": "late"}]},
                      {"method": "*", "path": "/ok*", "responses": [{"status": 200, "body": "ok"}]}])");
  }

  std::set<int> client_ports() {
    std::set<int> ports;
    for (const auto& request : server.log().requests) ports.insert(request.client_port);
    return ports;
  }

  FakeHttpServer server;
  Runtime runtime{RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<HttpClient> client = HttpClient::create();
};

// Short exchanges start no thread of the client's; the others go to its
// driver threads as before. Successive loops on one thread reuse the
// connection the first one opened.
TEST_F(HttpCallerLoopTest, ShortExchangesRunOnTheCallingThreadAndKeepTheirConnection) {
  const std::size_t before = thread_count();
  for (int call = 0; call < 3; ++call) {
    HttpCallerLoop loop(runtime.executor(), client);
    auto result = loop.run(statuses(client, {short_get(server.url(std::format("/ok/{}/a", call))),
                                             short_get(server.url(std::format("/ok/{}/b", call)))}));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, (std::vector<int>{200, 200}));
  }
  if (!testing::kThreadCountsSkewed) {
    EXPECT_EQ(thread_count(), before);
  }
  EXPECT_EQ(client_ports().size(), 1u);

  HttpCallerLoop loop(runtime.executor(), client);
  auto result = loop.run(statuses(client, {HttpRequest{"GET", server.url("/ok/driver"), {}, nullptr}}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{200}));
  if (!testing::kThreadCountsSkewed) {
    EXPECT_EQ(thread_count(), before + 1);
  }
}

// Work that other threads hand to the loop (here a runtime timer) wakes
// it while it polls a slow exchange; the losing exchange is cancelled and
// the loop's next exchanges go on.
TEST_F(HttpCallerLoopTest, ATimerWakesTheLoopWhileItPollsAndCancelsTheExchange) {
  HttpCallerLoop loop(runtime.executor(), client);
  auto op = [](std::shared_ptr<HttpClient> c, std::string slow, std::string ok) -> asio::awaitable<std::vector<int>> {
    auto raced = co_await select(c->send(short_get(slow)), sleep(Duration::from_millis(50)));
    std::vector<int> out{static_cast<int>(raced.index())};
    for (int status : co_await statuses(c, {short_get(ok)})) out.push_back(status);
    co_return out;
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = loop.run(op(client, server.url("/slow"), server.url("/ok")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{1, 200}));
  // The poll gives up on its own after a second; the timer must not wait
  // for that, nor for the slow answer.
  EXPECT_LT(elapsed, std::chrono::milliseconds(800));
}

// An exchange the operation leaves behind is failed when the loop ends,
// and the multi handle the loop gives back serves the next loop cleanly.
TEST_F(HttpCallerLoopTest, AnExchangeLeftBehindEndsWithTheLoop) {
  {
    HttpCallerLoop loop(runtime.executor(), client);
    auto left = [](std::shared_ptr<HttpClient> c, std::string url) -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, c->send(short_get(url)), asio::detached);
      co_return;
    };
    ASSERT_TRUE(loop.run(left(client, server.url("/slow/left"))).has_value());
  }
  const auto start = std::chrono::steady_clock::now();
  HttpCallerLoop loop(runtime.executor(), client);
  auto result = loop.run(statuses(client, {short_get(server.url("/ok/after"))}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<int>{200}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Parts spawned on lanes run on threads of their own, each driving its own
// short exchanges (no driver thread starts), in loops that name the loop
// they help as their calling loop. Cancelling the coroutine that awaits a
// part cancels it on its lane, and the lanes' threads end with the lanes.
TEST_F(HttpCallerLoopTest, LanesRunPartsOnThreadsOfTheirOwnAndCancelThemThere) {
  struct Seen {
    std::vector<std::thread::id> parts;
    std::size_t threads_with_lanes = 0;
    std::size_t raced = 0;
    std::chrono::steady_clock::duration race_time{};
  };
  auto part = [](std::shared_ptr<HttpClient> c, std::string url,
                 CallerLoop* calling) -> asio::awaitable<std::thread::id> {
    HttpResult r = co_await c->send(short_get(std::move(url)));
    if (!r || r->status != 200) throw std::runtime_error("exchange failed");
    CallerLoop* lane = CallerLoop::current();
    if (lane == nullptr || lane == calling || &lane->calling_loop() != calling) {
      throw std::runtime_error("a lane's loop does not name the calling loop");
    }
    co_return std::this_thread::get_id();
  };
  auto op = [&part](HttpCallerLoop* loop, std::shared_ptr<HttpClient> c, std::string ok,
                    std::string slow) -> asio::awaitable<Seen> {
    Seen seen;
    EXPECT_EQ(&loop->calling_loop(), loop);
    HttpCallerLanes lanes(*loop, 2);
    EXPECT_EQ(lanes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      seen.parts.push_back(co_await asio::co_spawn(lanes.executor(i), part(c, ok, loop), asio::use_awaitable));
    }
    seen.threads_with_lanes = thread_count();
    const auto start = std::chrono::steady_clock::now();
    auto raced = co_await select(asio::co_spawn(lanes.executor(1), part(c, slow, loop), asio::use_awaitable),
                                 sleep(Duration::from_millis(50)));
    seen.race_time = std::chrono::steady_clock::now() - start;
    seen.raced = raced.index();
    co_return seen;
  };
  const std::size_t before = thread_count();
  HttpCallerLoop loop(runtime.executor(), client);
  auto result = loop.run(op(&loop, client, server.url("/ok/lane"), server.url("/slow/lane")));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const Seen& seen = *result;
  ASSERT_EQ(seen.parts.size(), 2u);
  EXPECT_NE(seen.parts[0], seen.parts[1]);
  for (const auto& id : seen.parts) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(seen.raced, 1u);
  EXPECT_LT(seen.race_time, std::chrono::milliseconds(800));
  if (!testing::kThreadCountsSkewed) {
    EXPECT_EQ(seen.threads_with_lanes, before + 2);
    EXPECT_EQ(thread_count(), before);
  }
}

}  // namespace
}  // namespace zorbe::platform
