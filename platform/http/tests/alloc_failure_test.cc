// Allocation failures on the HTTP engine's driver threads: the exchange
// they strike fails with an error, every other one completes, and the
// process and the client go on.
#include <gtest/gtest.h>

#include <format>
#include <memory>
#include <string>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "http_fake_process.h"
#include "zorbe/platform/alloc_faults.h"
#include "zorbe/testing/armed_alloc_faults.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/http_client.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/task_group.h"

namespace zorbe::platform {
namespace {

using testing::FakeHttpServer;

using Armed = testing::ArmedAllocFaults;

// `count` exchanges at once, each to a driver thread; the status of each,
// or its error's text, in the order they were started.
asio::awaitable<std::vector<std::string>> exchanges(std::shared_ptr<HttpClient> client, std::string url, int count) {
  co_return co_await with_scope([&](TaskScope& scope) -> asio::awaitable<std::vector<std::string>> {
    TaskGroup<std::string> group(scope);
    for (int i = 0; i < count; ++i) {
      group.spawn([](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<std::string> {
        HttpResult r = co_await client->send(HttpRequest{"GET", std::move(url), {}, nullptr});
        co_return r ? std::to_string(r->status) : r.error().message;
      }(client, std::format("{}/{}", url, i)));
    }
    std::vector<std::string> out(static_cast<std::size_t>(count));
    while (auto done = co_await group.next()) out[done->id] = done->value.value_or("threw");
    co_return out;
  });
}

class HttpAllocFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.script(R"([{"method": "*", "path": "/slow*", "responses": [{"status": 200, "delay_ms": 100, "body": "ok"}]}])");
  }

  std::vector<std::string> run(int count) {
    HttpCallerLoop loop(runtime.executor(), client);
    auto result = loop.run(exchanges(client, server.url("/slow"), count));
    if (!result) return {result.error().to_string()};
    return *result;
  }

  FakeHttpServer server;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<HttpClient> client = HttpClient::create();
};

// A driver that cannot take an exchange into its table fails that one; a
// failure whose text cannot be written says "out of memory", which takes
// none.
TEST_F(HttpAllocFailureTest, AnExchangeADriverCannotTakeFailsAlone) {
  struct Case {
    const char* name;
    std::vector<AllocFault> points;
    std::string error;
  };
  const Case cases[] = {
      {"no room in the table", {AllocFault::kDriverTable}, "error sending request: out of memory"},
      {"nor for the text", {AllocFault::kDriverTable, AllocFault::kDriverText}, "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Armed armed({c.points[0]}, 1);
      Armed text(std::vector<AllocFault>(c.points.begin() + 1, c.points.end()), kEveryPass);
      EXPECT_EQ(run(1), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(run(3), (std::vector<std::string>{"200", "200", "200"}));
  }
}

// An exchange that cannot take its handler or park it fails at once with
// an error, as one the driver cannot take does, instead of dropping the
// calling coroutine; the client goes on.
TEST_F(HttpAllocFailureTest, AnExchangeThatCannotStartFailsAtOnce) {
  for (AllocFault point : {AllocFault::kExchangeStart, AllocFault::kPark}) {
    SCOPED_TRACE(static_cast<int>(point));
    {
      Armed armed({point}, 1);
      EXPECT_EQ(run(1), std::vector<std::string>{"error sending request: out of memory"});
    }
    EXPECT_EQ(run(3), (std::vector<std::string>{"200", "200", "200"}));
  }
}

// Every driver thread hands its results to the calling thread, whose
// queue cannot grow and whose hand-overs cannot be wrapped: each exchange
// still completes with its own response.
TEST_F(HttpAllocFailureTest, ResultsReachTheCallingThreadWithoutMemoryToHandThemOver) {
  Armed armed({AllocFault::kHandOver, AllocFault::kLoopQueue}, kEveryPass);
  EXPECT_EQ(run(24), std::vector<std::string>(24, "200"));
}

}  // namespace
}  // namespace zorbe::platform
