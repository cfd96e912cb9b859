#include "zorbe/platform/try.h"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

// A move-only error, so that a propagation which copied would not compile.
using Owned = std::unique_ptr<std::string>;
using Step = std::expected<std::unique_ptr<int>, Owned>;
// The enclosing functions carry a wider error type than the steps.
struct Wide {
  Owned error;
  Wide(Owned e) : error(std::move(e)) {}  // NOLINT: converts on purpose
};

Step step(bool ok, int value) {
  if (ok) return std::make_unique<int>(value);
  return std::unexpected(std::make_unique<std::string>("step " + std::to_string(value) + " failed"));
}

asio::awaitable<Step> step_async(bool ok, int value) { co_return step(ok, value); }

// Two steps in a row, then the sum; `reached` counts how far it got.
std::expected<int, Wide> plain(bool first_ok, bool second_ok, int& reached) {
  ZORBE_TRY(first, step(first_ok, 1));
  ++reached;
  ZORBE_TRY(second, step(second_ok, 2));
  ++reached;
  return **first + **second;
}

asio::awaitable<std::expected<int, Wide>> coroutine(bool first_ok, bool second_ok, int& reached) {
  ZORBE_CO_TRY(first, co_await step_async(first_ok, 1));
  ++reached;
  ZORBE_CO_TRY(second, co_await step_async(second_ok, 2));
  ++reached;
  co_return **first + **second;
}

TEST(TryTest, PassesTheFirstErrorUpAndStopsThere) {
  struct Case {
    bool first_ok;
    bool second_ok;
    int reached;       // statements run after the propagations
    std::string error; // empty: the value 3
  };
  const Case cases[] = {
      {true, true, 2, ""},
      {false, true, 0, "step 1 failed"},
      {true, false, 1, "step 2 failed"},
      {false, false, 0, "step 1 failed"},
  };
  Runtime runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_ok << " " << c.second_ok);
    int plain_reached = 0;
    int co_reached = 0;
    std::expected<int, Wide> results[] = {plain(c.first_ok, c.second_ok, plain_reached),
                                          *runtime.block_on(coroutine(c.first_ok, c.second_ok, co_reached))};
    EXPECT_EQ(plain_reached, c.reached);
    EXPECT_EQ(co_reached, c.reached);
    for (const auto& result : results) {
      if (c.error.empty()) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 3);
      } else {
        ASSERT_FALSE(result.has_value());
        ASSERT_NE(result.error().error, nullptr);
        EXPECT_EQ(*result.error().error, c.error);
      }
    }
  }
}

// The expression is evaluated once, and may hold commas outside parentheses.
TEST(TryTest, EvaluatesTheExpressionOnce) {
  int calls = 0;
  auto count = [&calls](std::map<int, int> m) -> std::expected<std::vector<int>, std::string> {
    ++calls;
    return std::vector<int>{m.at(1), m.at(2)};
  };
  auto run = [&]() -> std::expected<int, std::string> {
    ZORBE_TRY(pair, count(std::map<int, int>{{1, 10}, {2, 20}}));
    return pair->at(0) + pair->at(1);
  };
  EXPECT_EQ(run(), 30);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zorbe::platform
