/*
 * Checks that log records reach an installed sink and that events reach a separately installed
 * receiver, with filtering by target and level on the way. A capturing sink and receiver copy what
 * they are given, and a formattable counter reveals whether a message was rendered at all. The
 * sink, the receiver and the maximum level are global state shared by the tests, so the fixture
 * resets them after each one.
 */
#include "zorbe/platform/log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorbe/platform/event.h"

namespace zorbe::platform {
namespace {

// Owns its strings, so a captured record stays valid after the write call that delivered it has
// returned.
struct Captured {
  std::string target;
  log::Level level;
  std::string message;
};

// Stores the records it is given and filters by target prefix and level. More verbose levels
// compare greater: with kInfo as the maximum, info passes and debug is refused. The mutex guards
// the list, since several threads may write at once, while the counter can be read without it.
class CaptureSink : public log::Sink {
 public:
  explicit CaptureSink(log::Level max) : max_(max) {}
  bool enabled(std::string_view target, log::Level level) const override {
    // A prefix match, so "zorbe_volume_client::upload" passes along with the bare name.
    return target.starts_with("zorbe_volume_client") && level <= max_;
  }
  void write(const log::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back({std::string(r.target), r.level, std::string(r.message)});
    // Raised only after the record is stored. The release pairs with the acquire in
    // wait_for_records, so a waiter that sees n knows that n records are already in the list.
    count_.fetch_add(1, std::memory_order_release);
  }
  std::vector<Captured> records() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can inspect it while writers keep appending.
    return records_;
  }
  // Waits until at least `n` records have arrived; false after ten seconds.
  // It takes no lock: writers that log flat out hold the sink's mutex almost
  // all the time, and a waiter queued on it could starve past any limit.
  bool wait_for_records(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_.load(std::memory_order_acquire) < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  log::Level max_;
  std::mutex mu_;
  std::vector<Captured> records_;
  std::atomic<std::size_t> count_{0};
};

// Counts how often a format argument is rendered.
struct Counted {
  // Points to a counter outside the argument, so that rendering a const argument can still be
  // counted.
  std::atomic<int>* count;
};

}  // namespace
}  // namespace zorbe::platform

// A std::formatter specialization cannot be declared inside zorbe::platform, hence the namespaces
// close above and reopen below. Parsing of the format spec is inherited from the int formatter.
// Each rendering raises the shared counter and prints its new value, so the first one prints 1.
template <>
struct std::formatter<zorbe::platform::Counted> : std::formatter<int> {
  auto format(const zorbe::platform::Counted& c, std::format_context& ctx) const {
    return std::formatter<int>::format(c.count->fetch_add(1) + 1, ctx);
  }
};

namespace zorbe::platform {
namespace {

// TearDown also runs when an ASSERT ends a test early, so a sink or a lowered level never leaks
// into the next test. The tests that expect no sink at their start depend on this.
class LogFacadeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    log::set_max_level(log::LevelFilter::kTrace);
    log::set_sink(nullptr);
    event::set_receiver(nullptr);
  }
};

TEST_F(LogFacadeTest, OffUntilASinkIsInstalled) {
  std::atomic<int> formatted{0};
  EXPECT_EQ(log::sink(), nullptr);
  EXPECT_FALSE(log::enabled("zorbe_volume_client", log::Level::kError));
  // The argument is passed unrendered; had the message been built before the check for a sink, the
  // counter would read 1.
  log::error("zorbe_volume_client", "n={}", Counted{&formatted});
  EXPECT_EQ(formatted.load(), 0) << "formatted although nothing listens";
}

TEST_F(LogFacadeTest, RecordsReachTheSinkFilteredByTargetAndLevel) {
  auto sink = std::make_shared<CaptureSink>(log::Level::kInfo);
  log::set_sink(sink);
  std::atomic<int> formatted{0};
  log::info("zorbe_volume_client", "commit complete volume={} commit_id={} attempt={}", "vol", "c1", 1);
  // Refused for its level, and the next call for its target, so two of the four records arrive.
  // The counter staying at zero shows that the refusal comes before formatting.
  log::debug("zorbe_volume_client", "skipped {}", Counted{&formatted});
  log::warn("other_target", "skipped too");
  log::warn("zorbe_volume_client::upload", "retry {}", 2);
  auto got = sink->records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "zorbe_volume_client");
  EXPECT_EQ(got[0].level, log::Level::kInfo);
  EXPECT_EQ(got[0].message, "commit complete volume=vol commit_id=c1 attempt=1");
  EXPECT_EQ(got[1].target, "zorbe_volume_client::upload");
  EXPECT_EQ(got[1].message, "retry 2");
  EXPECT_EQ(formatted.load(), 0);
}

TEST_F(LogFacadeTest, ReplaceAndRemoveWhileOtherThreadsLog) {
  auto first = std::make_shared<CaptureSink>(log::Level::kTrace);
  auto second = std::make_shared<CaptureSink>(log::Level::kTrace);
  log::set_sink(first);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        log::trace("zorbe_volume_client", "tick");
        ticks.fetch_add(1);
      }
    });
  }
  // Each step waits for the writers to have logged through it, however
  // slowly they are scheduled.
  EXPECT_TRUE(first->wait_for_records(100));
  log::set_sink(second);
  EXPECT_TRUE(second->wait_for_records(100));
  log::set_sink(nullptr);
  // Counted after the removal, so that later growth can come only from calls that had already
  // picked up the sink.
  std::size_t second_count = second->records().size();
  // Another 1000 ticks give the writers ample chance to log after the removal; without them the
  // final check could pass merely because nobody tried.
  const std::uint64_t removed_at = ticks.load();
  while (ticks.load() < removed_at + 1000) std::this_thread::yield();
  stop.store(true);
  for (auto& t : writers) t.join();
  // Nothing arrives once removed (a record already in flight may land).
  EXPECT_LE(second->records().size(), second_count + 4);
}

TEST_F(LogFacadeTest, LevelNames) {
  struct Case {
    log::Level level;
    const char* name;
  };
  for (const Case& c : {Case{log::Level::kError, "error"}, Case{log::Level::kWarn, "warn"},
                        Case{log::Level::kInfo, "info"}, Case{log::Level::kDebug, "debug"},
                        Case{log::Level::kTrace, "trace"}}) {
    EXPECT_EQ(log::level_name(c.level), c.name);
    EXPECT_EQ(log::parse_level(c.name), c.level);
  }
  // Upper case is accepted, but a near miss or an empty text gives nullopt instead of some default
  // level.
  EXPECT_EQ(log::parse_level("WARN"), log::Level::kWarn);
  EXPECT_EQ(log::parse_level("warning"), std::nullopt);
  EXPECT_EQ(log::parse_level(""), std::nullopt);
}

// Accepts every event and takes no lock, so it suits events emitted on the test's own thread.
// Message, target and level hold the latest event, while fields accumulate over all events
// received.
class CaptureReceiver : public event::Receiver {
 public:
  bool enabled(std::string_view, log::Level) const override { return true; }
  void receive(const event::Event& e) override {
    message = e.message;
    target = e.target;
    level = e.level;
    for (const auto& f : e.fields) fields.emplace_back(std::string(f.key), f.value);
  }
  std::string message;
  std::string target;
  log::Level level = log::Level::kTrace;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST_F(LogFacadeTest, EventsGoNowhereWithoutAReceiver) {
  EXPECT_FALSE(event::enabled("zorbe_service_auth", log::Level::kWarn));
  // Lost rather than queued: because the receiver's fields accumulate, a late delivery of this
  // event would add error=x to the list compared below.
  event::emit("zorbe_service_auth", log::Level::kWarn, "dropped", {{"error", "x"}});
  auto r = std::make_shared<CaptureReceiver>();
  event::set_receiver(r);
  EXPECT_TRUE(event::enabled("zorbe_service_auth", log::Level::kWarn));
  event::emit("zorbe_service_auth", log::Level::kWarn, "ExchangeTokenProvider: token refresh failed, retrying",
              {{"error", "unavailable"}, {"retry_in", "30s"}});
  EXPECT_EQ(r->message, "ExchangeTokenProvider: token refresh failed, retrying");
  EXPECT_EQ(r->target, "zorbe_service_auth");
  EXPECT_EQ(r->level, log::Level::kWarn);
  EXPECT_EQ(r->fields, (std::vector<std::pair<std::string, std::string>>{{"error", "unavailable"},
                                                                         {"retry_in", "30s"}}));
  // The log sink is a separate channel.
  EXPECT_EQ(log::sink(), nullptr);
}

TEST_F(LogFacadeTest, SinkIfNoneKeepsTheFirstSinkAndMaxLevelFiltersEveryRecord) {
  auto first = std::make_shared<CaptureSink>(log::Level::kTrace);
  auto second = std::make_shared<CaptureSink>(log::Level::kTrace);
  EXPECT_TRUE(log::set_sink_if_none(first));
  // The return value tells whether the sink was installed; a refusal leaves the first one in
  // place.
  EXPECT_FALSE(log::set_sink_if_none(second));
  EXPECT_EQ(log::sink(), first);

  log::set_max_level(log::LevelFilter::kWarn);
  EXPECT_FALSE(log::enabled("zorbe_volume_client", log::Level::kInfo));
  // This call passes a finished message instead of a format string, and the maximum level applies
  // to it all the same.
  log::write("zorbe_volume_client", log::Level::kInfo, "dropped by the maximum level");
  log::warn("zorbe_volume_client", "kept {}", 1);
  log::set_max_level(log::LevelFilter::kOff);
  log::error("zorbe_volume_client", "dropped while off");
  // The sink stayed installed while the level was off, so raising the level is enough for records
  // to flow again.
  log::set_max_level(log::LevelFilter::kTrace);
  log::trace("zorbe_volume_client", "kept again");

  auto records = first->records();
  // Of the four records sent, the info one fell to kWarn and the error one to kOff.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept 1");
  EXPECT_EQ(records[1].message, "kept again");
  EXPECT_TRUE(second->records().empty());
}

}  // namespace
}  // namespace zorbe::platform
