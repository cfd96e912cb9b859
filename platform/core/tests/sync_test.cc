#include "zorbe/platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/cancellation.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::platform {
namespace {

using namespace std::chrono_literals;

// Records the order in which tasks got their permits.
struct Log {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return entries;
  }
};

asio::awaitable<void> take_and_note(Semaphore sem, std::size_t n, std::string name, std::shared_ptr<Log> log) {
  auto permit = co_await sem.acquire(n);
  if (!permit) {
    log->add(name + ":" + permit.error().to_string());
    co_return;
  }
  log->add(name);
}

TEST(SemaphoreTest, PermitsComeBackWhenReleased) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Semaphore sem(3);
  auto r = rt.block_on([](Semaphore sem) -> asio::awaitable<std::size_t> {
    auto a = co_await sem.acquire(2);
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
    {
      auto b = co_await sem.acquire(1);
      EXPECT_EQ(sem.available_permits(), 0u);
    }
    co_return sem.available_permits();
  }(sem));
  EXPECT_EQ(r, 1u);  // b went back at the end of its scope, a is still held
  EXPECT_EQ(sem.available_permits(), 3u);
}

// Takes `n` permits, notes it, and holds them until `release` fires.
asio::awaitable<void> take_and_hold(Semaphore sem, std::size_t n, std::string name, std::shared_ptr<Log> log,
                                    CancellationToken release) {
  auto permit = co_await sem.acquire(n);
  log->add(permit ? name : name + ":" + permit.error().to_string());
  co_await release.cancelled();
}

// Polls (bounded) until the log has `n` entries, then a little longer to
// catch entries that should not come.
std::vector<std::string> settle(const std::shared_ptr<Log>& log, std::size_t n) {
  for (int i = 0; i < 2000 && log->get().size() < n; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  auto got = log->get();
  std::sort(got.begin(), got.end());
  return got;
}

// A large request at the head is served before smaller ones queued behind
// it, even when those would fit earlier.
TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  // One worker runs the tasks in the order they were spawned, each up to
  // its wait in the queue, so they arrive in that order without a sleep
  // (a fixed sleep lost this race on a loaded machine).
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Semaphore sem(0);
  CancellationToken release;
  auto log = std::make_shared<Log>();
  std::vector<JoinHandle<void>> tasks;
  const std::vector<std::pair<std::string, std::size_t>> order = {{"big", 3}, {"small1", 1}, {"small2", 1}};
  for (const auto& [name, n] : order) tasks.push_back(rt.spawn(take_and_hold(sem, n, name, log, release)));
  sem.add_permits(1);
  EXPECT_EQ(settle(log, 1), std::vector<std::string>{}) << "a small request overtook the big one";
  sem.add_permits(2);
  EXPECT_EQ(settle(log, 1), std::vector<std::string>{"big"});
  sem.add_permits(1);
  EXPECT_EQ(settle(log, 2), (std::vector<std::string>{"big", "small1"}));
  sem.add_permits(1);
  EXPECT_EQ(settle(log, 3), (std::vector<std::string>{"big", "small1", "small2"}));
  release.cancel();
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).has_value());
  EXPECT_EQ(sem.available_permits(), 5u);
}

TEST(SemaphoreTest, TooManyPermitsFailCleanly) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Semaphore sem(1);
  auto r = rt.block_on([](Semaphore sem) -> asio::awaitable<ErrorKind> {
    auto p = co_await sem.acquire(Semaphore::kMaxPermits + 1);
    co_return p ? ErrorKind::kTaskFailed : p.error().kind;
  }(sem));
  EXPECT_EQ(r, ErrorKind::kTooManyPermits);
  auto t = sem.try_acquire(std::numeric_limits<std::size_t>::max());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, ErrorKind::kTooManyPermits);
  // Constructing or adding beyond the maximum clamps instead of wrapping.
  Semaphore huge(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(huge.available_permits(), Semaphore::kMaxPermits);
  huge.add_permits(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(huge.available_permits(), Semaphore::kMaxPermits);
}

TEST(SemaphoreTest, TryAcquireDoesNotJumpTheQueue) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto none = sem.try_acquire();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::kNoPermits);

  auto log = std::make_shared<Log>();
  auto waiter = rt.spawn(take_and_note(sem, 1, "queued", log));
  std::this_thread::sleep_for(10ms);
  sem.add_permits(1);  // goes to the queued task, not to try_acquire
  ASSERT_TRUE(rt.block_on(waiter.join()).has_value());
  EXPECT_EQ(log->get(), std::vector<std::string>{"queued"});
}

TEST(SemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Semaphore sem(0);
  auto log = std::make_shared<Log>();
  auto waiter = rt.spawn(take_and_note(sem, 1, "w", log));
  std::this_thread::sleep_for(10ms);
  sem.close();
  ASSERT_TRUE(rt.block_on(waiter.join()).has_value());
  EXPECT_EQ(log->get(), std::vector<std::string>{"w:closed: semaphore closed"});
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(sem.try_acquire().error().kind, ErrorKind::kClosed);
}

// A cancelled waiter leaves the queue: it takes no permit, and if it was
// at the head the waiters behind it are served.
TEST(SemaphoreTest, CancelledWaiterLeavesTheQueue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Semaphore sem(1);
  auto log = std::make_shared<Log>();
  auto big = rt.spawn(take_and_note(sem, 5, "big", log));
  // Until the big waiter is queued: from then on a newcomer is refused even
  // the one free permit. A fixed sleep lost this race on a loaded machine.
  for (int i = 0; i < 5000; ++i) {
    auto probe = sem.try_acquire(1);
    if (!probe) break;
    probe->release();
    std::this_thread::sleep_for(1ms);
  }
  auto small = rt.spawn(take_and_note(sem, 1, "small", log));
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log->get().empty());
  big.abort();
  auto big_result = rt.block_on(big.join());
  ASSERT_TRUE(big_result.has_value());
  ASSERT_FALSE(big_result->has_value());
  EXPECT_EQ(big_result->error().kind, ErrorKind::kTaskAborted);
  ASSERT_TRUE(rt.block_on(small.join()).has_value());
  EXPECT_EQ(log->get(), std::vector<std::string>{"small"});
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(SemaphoreTest, TimeoutOnAcquireLosesNoPermit) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Semaphore sem(0);
  auto r = rt.block_on(timeout(Duration::from_millis(10), sem.acquire(1)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, ErrorKind::kElapsed);
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);
}

// Many tasks hammering a small semaphore: never more holders than permits.
TEST(SemaphoreTest, BoundsConcurrencyUnderLoad) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Semaphore sem(3);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(rt.spawn([](Semaphore sem, auto inside, auto peak) -> asio::awaitable<void> {
      for (int j = 0; j < 5; ++j) {
        auto p = co_await sem.acquire();
        int now = inside->fetch_add(1) + 1;
        int seen = peak->load();
        while (now > seen && !peak->compare_exchange_weak(seen, now)) {
        }
        co_await sleep(Duration::from_micros(100));
        inside->fetch_sub(1);
      }
    }(sem, inside, peak)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).has_value());
  EXPECT_LE(peak->load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(AsyncMutexTest, SerialisesSectionsThatSuspend) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  AsyncMutex mu;
  auto in_section = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt.spawn([](AsyncMutex mu, auto in_section, auto overlaps) -> asio::awaitable<void> {
      for (int j = 0; j < 4; ++j) {
        auto guard = co_await mu.lock();
        if (in_section->fetch_add(1) != 0) overlaps->fetch_add(1);
        co_await sleep(Duration::from_micros(200));
        in_section->fetch_sub(1);
      }
    }(mu, in_section, overlaps)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()).has_value());
  EXPECT_EQ(overlaps->load(), 0);
}

// Awaitables made from temporary handles own what they need.
TEST(SemaphoreTest, AwaitablesOutliveTemporaryHandles) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto permit = rt.block_on(Semaphore(2).acquire(2));
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(permit->value().count(), 2u);
  auto guard = rt.block_on(AsyncMutex().lock());
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->owns_lock());
  EXPECT_EQ(rt.block_on(rt.spawn([]() -> asio::awaitable<int> { co_return 8; }()).join()).value().value(), 8);
}

TEST(AsyncMutexTest, TryLockAndUnlock) {
  AsyncMutex mu;
  auto g = mu.try_lock();
  EXPECT_TRUE(g.owns_lock());
  EXPECT_FALSE(mu.try_lock().owns_lock());
  g.unlock();
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(mu.try_lock().owns_lock());
}

// A primitive that outlives the runtime: the waiting task is destroyed with
// the runtime, and the semaphore is still usable (and destructible) later.
TEST(SemaphoreTest, OutlivesTheRuntimeOfItsWaiters) {
  Semaphore sem(0);
  JoinHandle<void> waiter;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1});
    waiter = rt.spawn([](Semaphore sem) -> asio::awaitable<void> { auto p = co_await sem.acquire(); }(sem));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiter.is_finished());
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);
}

// Turns are taken strictly in order whatever order their holders arrive
// in, each on a task of its own; a turn already over needs no wait.
TEST(SequencerTest, TurnsAreTakenInOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Sequencer turns;
  auto log = std::make_shared<Log>();
  std::vector<JoinHandle<void>> holders;
  for (std::uint64_t turn : {3, 1, 4, 0, 2}) {
    holders.push_back(rt.spawn([](Sequencer turns, std::uint64_t turn, std::shared_ptr<Log> log) -> asio::awaitable<void> {
      co_await turns.wait_turn(turn);
      log->add(std::to_string(turn));
      turns.advance();
    }(turns, turn, log)));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& h : holders) EXPECT_TRUE(rt.block_on(h.join()).has_value());
  EXPECT_EQ(log->get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(turns.current(), 5u);
  EXPECT_TRUE(rt.block_on(timeout(Duration::from_millis(100), turns.wait_turn(2))).value().has_value());
}

// A waiter cancelled before its turn leaves without passing a turn on; the
// turn still comes to the next one who waits for it.
TEST(SequencerTest, CancelledWaiterPassesNoTurn) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Sequencer turns;
  auto gave_up = rt.block_on(timeout(Duration::from_millis(10), turns.wait_turn(1)));
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(gave_up->error().kind, ErrorKind::kElapsed);
  EXPECT_EQ(turns.current(), 0u);
  auto waiter = rt.spawn(turns.wait_turn(1));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  turns.advance();
  EXPECT_TRUE(rt.block_on(waiter.join()).value().has_value());
}

}  // namespace
}  // namespace zorbe::platform
