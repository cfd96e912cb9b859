// Work that lanes hand back to the thread that made the call: in order,
// before the lane's end is seen, and without a hang when the lane is
// cancelled while its hand-over waits or runs.
#include "volume/calling_thread.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <latch>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"

namespace zorbe::volume::py {
namespace {

class CallingThreadTest : public ::testing::Test {
 protected:
  // Blocks on `op` from this thread's own caller loop, as a blocking call does.
  void run(asio::awaitable<void> op) {
    platform::HttpCallerLoop loop(runtime.executor(), client);
    auto result = loop.run(std::move(op));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
  }

  platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<platform::HttpClient> client = platform::HttpClient::create();
};

platform::HttpCallerLoop& this_loop(const asio::any_io_executor& ex) {
  auto* loop = platform::HttpCallerLoop::of(ex);
  if (loop == nullptr) throw std::logic_error("not on a caller loop");
  return *loop;
}

// Two lanes queue records and await a call; then the calling thread itself
// does both, which run at once. Everything runs on the calling thread, each
// lane's records in their order and all of them before the lane's end is
// seen there.
TEST_F(CallingThreadTest, LanesHandRecordsAndCallsToTheCallingThreadInOrder) {
  constexpr int kRecords = 200;
  struct Record {
    int lane;
    int n;
    std::thread::id thread;
  };
  // Touched on the calling thread only.
  struct Seen {
    std::vector<Record> records;
    std::vector<int> records_at_end{-1, -1};  // each lane's records when its end was seen
    std::vector<std::thread::id> calls;
    std::thread::id caller;
    bool inline_record = false;
  };
  auto op = [](std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    seen->caller = std::this_thread::get_id();
    platform::HttpCallerLanes lanes(this_loop(ex), 2);
    if (lanes.size() != 2) throw std::runtime_error("no lanes");
    auto part = [](std::shared_ptr<Seen> seen, int lane) -> asio::awaitable<void> {
      for (int n = 0; n < kRecords; ++n) {
        to_calling_thread([seen, lane, n] { seen->records.push_back({lane, n, std::this_thread::get_id()}); });
      }
      // Recorded inside the call: the part resumes on its lane, where the
      // shared vector must not be touched.
      co_await on_calling_thread([seen] { seen->calls.push_back(std::this_thread::get_id()); return 0; });
    };
    platform::Semaphore ended(0);
    for (int lane = 0; lane < 2; ++lane) {
      asio::co_spawn(lanes.executor(static_cast<std::size_t>(lane)), part(seen, lane),
                     asio::bind_executor(ex, [seen, ended, lane](std::exception_ptr) {
                       seen->records_at_end[lane] = static_cast<int>(
                           std::ranges::count_if(seen->records, [&](const Record& r) { return r.lane == lane; }));
                       ended.add_permits(1);
                     }));
    }
    auto both = co_await ended.acquire(2);
    if (!both) throw std::runtime_error("lanes not awaited");
    // The calling thread is no lane: both run at once.
    to_calling_thread([seen] { seen->records.push_back({-1, 0, std::this_thread::get_id()}); });
    seen->inline_record = seen->records.size() == 2 * kRecords + 1;
    seen->calls.push_back(co_await on_calling_thread([] { return std::this_thread::get_id(); }));
  };
  auto seen = std::make_shared<Seen>();
  run(op(seen));
  EXPECT_TRUE(seen->inline_record);
  ASSERT_EQ(seen->records.size(), 2u * kRecords + 1);
  std::vector<int> next(2, 0);
  for (const Record& r : seen->records) {
    EXPECT_EQ(r.thread, seen->caller);
    if (r.lane >= 0) {
      EXPECT_EQ(r.n, next[static_cast<std::size_t>(r.lane)]++) << "lane " << r.lane;
    }
  }
  EXPECT_EQ(seen->records_at_end, (std::vector<int>{kRecords, kRecords}));
  EXPECT_EQ(seen->calls, std::vector<std::thread::id>(3, seen->caller));
}

// A lane cancelled while its call waits in the calling thread's queue, or
// while the call runs there, gets its answer and unwinds; the call ran on
// the calling thread, at most once, and the run ends at once.
TEST_F(CallingThreadTest, ALaneCancelledDuringItsCallStillEnds) {
  for (const bool while_queued : {true, false}) {
    SCOPED_TRACE(while_queued ? "cancelled while the call is queued" : "cancelled while the call runs");
    struct Seen {
      asio::cancellation_signal cancel;
      std::latch queued{1};
      std::vector<std::thread::id> calls;
      std::thread::id caller;
      bool aborted = false;
    };
    auto op = [](std::shared_ptr<Seen> seen, bool while_queued) -> asio::awaitable<void> {
      seen->caller = std::this_thread::get_id();
      platform::HttpCallerLanes lanes(this_loop(co_await asio::this_coro::executor), 1);
      if (lanes.size() != 1) throw std::runtime_error("no lane");
      auto part = [](std::shared_ptr<Seen> seen, bool while_queued) -> asio::awaitable<int> {
        if (while_queued) {
          // Runs on this lane once the part waits for its call, which is
          // queued for the calling thread by then.
          asio::post(co_await asio::this_coro::executor, [seen] { seen->queued.count_down(); });
        }
        const int answer = co_await on_calling_thread([seen, while_queued] {
          seen->calls.push_back(std::this_thread::get_id());
          if (!while_queued) seen->cancel.emit(asio::cancellation_type::terminal);
          return 7;
        });
        co_await platform::sleep(platform::Duration::from_millis(20'000));
        co_return answer;
      };
      if (while_queued) {
        // Holds the calling thread until the call is queued behind it.
        asio::post(co_await asio::this_coro::executor, [seen] {
          seen->queued.wait();
          seen->cancel.emit(asio::cancellation_type::terminal);
        });
      }
      try {
        (void)co_await asio::co_spawn(lanes.executor(0), part(seen, while_queued),
                                      asio::bind_cancellation_slot(seen->cancel.slot(), asio::use_awaitable));
      } catch (const std::system_error& e) {
        seen->aborted = e.code() == asio::error::operation_aborted;
      }
    };
    auto seen = std::make_shared<Seen>();
    const auto start = std::chrono::steady_clock::now();
    run(op(seen, while_queued));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(seen->aborted);
    EXPECT_EQ(seen->calls, std::vector<std::thread::id>(1, seen->caller));
  }
}

}  // namespace
}  // namespace zorbe::volume::py
