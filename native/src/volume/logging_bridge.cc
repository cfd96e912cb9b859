/*
 * Passes records of the C++ logging facade to a Python logger and lets Python set that up at run
 * time. `configure` checks the level, then stores the logger name, offers the one static bridge to
 * the facade and sets the maximum level, in that order. A record then runs through `write`, which
 * filters it and copies what it needs, and `forward`, which takes the interpreter lock and calls
 * the logger. The stored name is the state both paths share, so it has a lock of its own.
 */
#include "volume/logging_bridge.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <format>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "volume/calling_thread.h"
#include "zorbe/platform/text.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/gil.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/module.h"

namespace zorbe::volume::logging {
namespace {

namespace log = platform::log;
using python::Ref;
using python::Result;

// Compared as a plain text prefix: "zorbe_volume_client::upload" passes, and so does
// "zorbe_volume_client2".
constexpr std::string_view kTargetPrefix = "zorbe_volume_client";
constexpr const char kDefaultLoggerName[] = "zorbe.volume.client";

// The name of the Python logger that receives the records.
class LoggerName {
 public:
  void set(std::string name) {
    std::unique_lock lock(mu_);
    name_ = std::move(name);
  }
  // Returns a copy, so the name lock is free again before the caller goes on to wait for the
  // interpreter lock.
  std::string get() const {
    std::shared_lock lock(mu_);
    return name_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string name_ = kDefaultLoggerName;
};

LoggerName& logger_name() {
  static LoggerName name;
  return name;
}

const char* method_for(log::Level level) {
  switch (level) {
    case log::Level::kError: return "error";
    case log::Level::kWarn: return "warning";
    case log::Level::kInfo: return "info";
    case log::Level::kDebug:
    case log::Level::kTrace: return "debug";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so a
  // compiler can warn when a level is added.
  return "debug";
}

bool wanted(std::string_view target, log::Level level) {
  return target.starts_with(kTargetPrefix) && log::level_allowed(level);
}

// Hands one record to Python. Runs with the interpreter lock held.
void call_logger(const std::string& name, log::Level level, const std::string& message) {
  Ref module = Ref::steal(PyImport_ImportModule("logging"));
  if (!module) return;
  // Looked up for each record, so a name set by a later `configure` call applies from the next
  // record written.
  Ref logger = Ref::steal(PyObject_CallMethod(module.get(), "getLogger", "s#", name.data(),
                                              static_cast<Py_ssize_t>(name.size())));
  if (!logger) return;
  auto text = python::new_str(message);
  if (!text) return;
  Ref method = Ref::steal(PyUnicode_FromString(method_for(level)));
  if (!method) return;
  Ref result = Ref::steal(PyObject_CallMethodOneArg(logger.get(), method.get(), text->get()));
}

class PythonLoggingBridge final : public log::Sink {
 public:
  bool enabled(std::string_view target, log::Level level) const override { return wanted(target, level); }

  void write(const log::Record& record) override {
    // Tested before the copies below are made. The closure owns its name, level and message
    // because it may run on another thread, where it cannot rely on the record still being there.
    if (!wanted(record.target, record.level)) return;
    // A record of a lane goes to the thread that made the call.
    py::to_calling_thread([name = logger_name().get(), level = record.level, message = std::string(record.message)] {
      forward(name, level, message);
    });
  }

 private:
  static void forward(const std::string& name, log::Level level, const std::string& message) {
    // A thread other than the finalizing one would wait for ever for the
    // lock once finalization has begun.
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    python::GilAcquire gil;
    // Keep the error that may be pending on this thread (a record written
    // while the thread holds the lock in the middle of a failing call).
    PyObject* pending = PyErr_GetRaisedException();
    call_logger(name, level, message);
    // First drops an error left by `call_logger`, then puts the saved one back; a null `pending`
    // leaves the thread with no error set.
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }
};

constexpr python::Param kConfigureParams[] = {python::value_default("level", "\"info\""),
                                              python::value_default("logger_name", "\"zorbe.volume.client\"")};
constexpr python::Signature kConfigure{"", "configure_volume_client_logging", kConfigureParams};

PyObject* configure(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(python::BoundArgs bound,
                 python::bind(kConfigure, args, static_cast<std::size_t>(nargsf), kwnames));
    ZORBE_PY_TRY(std::string level, bound.or_default(kConfigure.arg("level"), python::to_string));
    ZORBE_PY_TRY(std::string name, bound.or_default(kConfigure.arg("logger_name"), python::to_string));
    // Checked before any state changes: "verbose" raises ValueError and leaves name, sink and
    // level as they were.
    std::optional<log::LevelFilter> filter = parse_level_filter(level);
    if (!filter) return std::unexpected(python::Error::value_error(std::format("invalid log level: {}", level)));
    // The name goes in before the bridge, so the first record through it already finds the
    // requested logger.
    logger_name().set(std::move(name));
    static const std::shared_ptr<PythonLoggingBridge> bridge = std::make_shared<PythonLoggingBridge>();
    bool installed = log::set_sink_if_none(bridge);
    log::set_max_level(*filter);
    return python::new_bool(installed);
  });
}

// Needs static storage: the function object keeps a pointer to its definition.
PyMethodDef configure_def = {
    "configure_volume_client_logging",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&configure)),
    METH_FASTCALL | METH_KEYWORDS,
    python::doc_of<kConfigure,
                   "Route the volume client's log records into Python's standard `logging` module. "
                   "Returns True when this call installed the process-wide logger. "
                   "False means another logger was already installed. "
                   "The requested maximum level is applied in either case.">,
};

}  // namespace

// Example: "  Warn\n" gives begin 2 and end 6, hence "Warn", which is lower-cased to "warn" and
// matched as kWarn.
std::optional<log::LevelFilter> parse_level_filter(std::string_view text) {
  // Trim Unicode white space at both ends.
  auto space_at = [&](std::size_t at, std::size_t* next) {
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    // Moves `i` past one code point and sets `c` negative for malformed UTF-8. That counts as
    // non-space, so the word keeps those bytes and matches nothing.
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    *next = static_cast<std::size_t>(i);
    return c >= 0 && platform::is_unicode_white_space(static_cast<char32_t>(c));
  };
  std::size_t begin = 0;
  std::size_t next = 0;
  while (begin < text.size() && space_at(begin, &next)) begin = next;
  // Scans forward, as UTF-8 is decoded from the front, and notes the end of the last non-space
  // character; text of white space only leaves an empty word.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    bool space = space_at(at, &next);
    if (!space) end = next;
    at = next;
  }
  std::string word = platform::ascii_lowercase(text.substr(begin, end - begin));
  if (word == "off" || word == "none" || word == "disabled") return log::LevelFilter::kOff;
  if (word == "error") return log::LevelFilter::kError;
  if (word == "warn" || word == "warning") return log::LevelFilter::kWarn;
  if (word == "info") return log::LevelFilter::kInfo;
  if (word == "debug") return log::LevelFilter::kDebug;
  if (word == "trace") return log::LevelFilter::kTrace;
  return std::nullopt;
}

Result<void> add_configure_volume_client_logging(PyObject* module) {
  return python::add_function(module, &configure_def);
}

}  // namespace zorbe::volume::logging
