// Logging facade: records of {target, level, message} handed to one
// process-wide sink. Until a sink is installed (and after it is removed)
// records go nowhere and enabled() is false, so callers skip formatting:
//
//   log::debug("zorbe_volume_client", "rpc {} start request_bytes={}", method, n);
//
// formats only when the installed sink wants debug records of that target.
//
// Targets are dotted or underscored component names such as
// "zorbe_volume_client"; a sink decides by prefix or however it likes.
//
// Thread-safety: set_sink, enabled and write may be called from any thread
// at any time. A record is delivered to the sink that was installed when
// write() loaded it; a replaced sink is destroyed only after its last call
// returns. Sinks are called on the logging thread and must be thread-safe;
// they must not log from inside write() to the same target (no recursion
// guard exists).

#ifndef ZORBE_PLATFORM_LOG_H_
#define ZORBE_PLATFORM_LOG_H_

#include <format>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace zorbe::platform::log {

// Ordered from most to least severe.
enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);
// The inverse of level_name, case-insensitive; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether records of this target and level are wanted. Called often;
  // keep it cheap.
  virtual bool enabled(std::string_view target, Level level) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs `sink`, replacing any other; null removes the sink.
void set_sink(std::shared_ptr<Sink> sink);
// Installs `sink` only when no sink is installed; true when it did.
bool set_sink_if_none(std::shared_ptr<Sink> sink);

// The most verbose level written at all, for every target and whatever the
// sink wants: kOff writes nothing. The process starts at kTrace, so an
// installed sink alone decides until someone lowers it.
enum class LevelFilter { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };
void set_max_level(LevelFilter filter);
LevelFilter max_level();
// True when records of `level` pass the maximum level.
bool level_allowed(Level level);
// The installed sink, or null.
std::shared_ptr<Sink> sink();

// False at once (one atomic load) when no sink is installed.
bool enabled(std::string_view target, Level level);
// Delivers a record when a sink is installed and enabled for it.
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void logf(std::string_view target, Level level, std::format_string<Args...> fmt, Args&&... args) {
  if (!enabled(target, level)) return;
  write(target, level, std::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  logf(target, Level::kError, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  logf(target, Level::kWarn, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  logf(target, Level::kInfo, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  logf(target, Level::kDebug, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  logf(target, Level::kTrace, fmt, std::forward<Args>(args)...);
}

}  // namespace zorbe::platform::log

#endif  // ZORBE_PLATFORM_LOG_H_
