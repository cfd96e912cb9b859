// The volume client's log records on standard error, each with the
// milliseconds since the sink was made: a timeline of one bench call.
// The drivers install it when ZORBE_BENCH_LOG is set.

#ifndef ZORBE_BENCH_BENCH_LOG_H_
#define ZORBE_BENCH_BENCH_LOG_H_

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "zorbe/platform/log.h"

namespace zorbe::bench {

class StderrSink final : public platform::log::Sink {
 public:
  bool enabled(std::string_view, platform::log::Level level) const override {
    return level <= platform::log::Level::kDebug;
  }
  void write(const platform::log::Record& record) override {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "%9.1f %.*s\n", ms, static_cast<int>(record.message.size()), record.message.data());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline void log_to_stderr_if_asked() {
  if (std::getenv("ZORBE_BENCH_LOG") != nullptr) platform::log::set_sink(std::make_shared<StderrSink>());
}

}  // namespace zorbe::bench

#endif  // ZORBE_BENCH_BENCH_LOG_H_
