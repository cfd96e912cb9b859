// Structured event facade: events of {target, level, message, named
// fields} handed to one process-wide receiver. Nothing in the library
// installs a receiver, so by default events go nowhere and enabled() is
// false; tests and embedders may install one.
//
//   if (event::enabled(kTarget, log::Level::kWarn)) {
//     event::emit(kTarget, log::Level::kWarn, "token refresh failed, retrying",
//                 {{"error", err.to_string()}, {"retry_in", interval.to_string()}});
//   }
//
// Field values are text; callers render numbers and durations themselves.
// Events must never carry secrets (tokens, header values).
//
// Thread-safety: as for the logging facade (log.h): every function may be
// called from any thread; a receiver must be thread-safe.

#ifndef ZORBE_PLATFORM_EVENT_H_
#define ZORBE_PLATFORM_EVENT_H_

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zorbe/platform/log.h"

namespace zorbe::platform::event {

struct Field {
  std::string_view key;
  std::string value;
};

struct Event {
  std::string_view target;
  log::Level level;
  std::string_view message;
  std::span<const Field> fields;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool enabled(std::string_view target, log::Level level) const = 0;
  virtual void receive(const Event& event) = 0;
};

// Installs `receiver`, replacing any other; null removes it.
void set_receiver(std::shared_ptr<Receiver> receiver);
std::shared_ptr<Receiver> receiver();

bool enabled(std::string_view target, log::Level level);
void emit(std::string_view target, log::Level level, std::string_view message,
          std::initializer_list<Field> fields = {});
void emit(std::string_view target, log::Level level, std::string_view message, std::span<const Field> fields);

}  // namespace zorbe::platform::event

#endif  // ZORBE_PLATFORM_EVENT_H_
