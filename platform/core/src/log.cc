/*
 * Keeps the process-wide log sink, level filter and event receiver, and passes log records and
 * events to them. The sink and the receiver each sit in a Slot, from which a call takes its own
 * shared pointer, so handlers run without the slot's lock and may still be running after being
 * replaced. The level filter applies to log records but not to events.
 */
#include "zorbe/platform/log.h"

#include <atomic>
#include <mutex>

#include "zorbe/platform/event.h"
#include "zorbe/platform/text.h"

namespace zorbe::platform {
namespace {

// One installed handler of type T: an atomic flag answers "nobody listens"
// without touching the lock; the shared pointer keeps a replaced handler
// alive until its last caller is done.
template <class T>
class Slot {
 public:
  void set(std::shared_ptr<T> h) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mu_);
      // A handler's destructor may itself log; if it ran under mu_, get() would lock the same
      // mutex again on this thread. A null `h` uninstalls the handler.
      old = std::exchange(handler_, std::move(h));
      installed_.store(handler_ != nullptr, std::memory_order_release);
    }
    // `old` is released outside the lock.
  }
  // Check and store share one lock, so of two racing callers only one installs its handler.
  bool set_if_empty(std::shared_ptr<T> h) {
    std::lock_guard lock(mu_);
    if (handler_ != nullptr) return false;
    handler_ = std::move(h);
    installed_.store(handler_ != nullptr, std::memory_order_release);
    return true;
  }
  std::shared_ptr<T> get() const {
    // The flag is only a shortcut. The handler can be removed between this load and the lock, so
    // callers must test the pointer even after the flag read true.
    if (!installed_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return handler_;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> installed_{false};
  std::shared_ptr<T> handler_;
};

Slot<log::Sink>& log_slot() {
  // Built on first use, so static initializers of other translation units can log already.
  static Slot<log::Sink> slot;
  return slot;
}

// Kept as the enum's number: a level passes when its number is not above this one.
std::atomic<int> max_level_filter{static_cast<int>(log::LevelFilter::kTrace)};

Slot<event::Receiver>& event_slot() {
  static Slot<event::Receiver> slot;
  return slot;
}

}  // namespace

namespace log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarn: return "warn";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

std::optional<Level> parse_level(std::string_view text) {
  for (Level l : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}) {
    // Compares with level_name(), so the accepted words are the printed ones. Surrounding spaces
    // are not trimmed; a new level must join the list above.
    if (ascii_iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

void set_sink(std::shared_ptr<Sink> s) { log_slot().set(std::move(s)); }

bool set_sink_if_none(std::shared_ptr<Sink> s) { return log_slot().set_if_empty(std::move(s)); }

// Relaxed is enough because the filter guards no other data; other threads may use the old value
// briefly.
void set_max_level(LevelFilter filter) { max_level_filter.store(static_cast<int>(filter), std::memory_order_relaxed); }

LevelFilter max_level() { return static_cast<LevelFilter>(max_level_filter.load(std::memory_order_relaxed)); }

bool level_allowed(Level level) {
  return static_cast<int>(level) <= max_level_filter.load(std::memory_order_relaxed);
}

std::shared_ptr<Sink> sink() { return log_slot().get(); }

bool enabled(std::string_view target, Level level) {
  if (!level_allowed(level)) return false;
  auto s = log_slot().get();
  return s && s->enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (!level_allowed(level)) return;
  auto s = log_slot().get();
  // Asks the sink again, as callers need not have called enabled() first and the sink may have
  // changed since.
  if (s && s->enabled(target, level)) s->write(Record{target, level, message});
}

}  // namespace log

namespace event {

void set_receiver(std::shared_ptr<Receiver> r) { event_slot().set(std::move(r)); }

std::shared_ptr<Receiver> receiver() { return event_slot().get(); }

bool enabled(std::string_view target, log::Level level) {
  auto r = event_slot().get();
  return r && r->enabled(target, level);
}

void emit(std::string_view target, log::Level level, std::string_view message, std::initializer_list<Field> fields) {
  // The span points into the braced list's array, which outlives this synchronous call but not the
  // caller's statement; a receiver that keeps fields must copy them.
  emit(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(std::string_view target, log::Level level, std::string_view message, std::span<const Field> fields) {
  auto r = event_slot().get();
  if (r && r->enabled(target, level)) r->receive(Event{target, level, message, fields});
}

}  // namespace event
}  // namespace zorbe::platform
