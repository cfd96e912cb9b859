// The bridge from the volume client's log records to Python `logging`.
//
// Nothing reaches Python until `configure_volume_client_logging(level="info",
// logger_name="zorbe.volume.client")` is called: it installs the bridge as
// the process-wide sink of the logging facade (the first call only; it
// returns whether this call installed it), stores the logger name and sets
// the facade's maximum level, whatever the outcome of the installation.
//
// Every record whose target starts with "zorbe_volume_client" and whose
// level passes the maximum level is handed, on the thread that wrote it (for
// a lane of a call, on the thread that made the call: calling_thread.h), to
// `logging.getLogger(name).<method>(message)` with the method chosen by
// level (error, warning, info, debug; trace goes to debug). The message is
// passed as the single argument, so "%" in it is never interpreted. Records
// of other targets or above the level are dropped before the interpreter
// lock is taken. Python errors while forwarding are dropped with the record.
//
// Threads: the bridge takes the interpreter lock itself and releases it
// after each record; the name lock is never held together with it. Once the
// interpreter is finalizing, records are dropped instead of waiting for a
// lock that will never be free again.
#ifndef ZORBE_NATIVE_SRC_VOLUME_LOGGING_BRIDGE_H_
#define ZORBE_NATIVE_SRC_VOLUME_LOGGING_BRIDGE_H_

#include <Python.h>

#include <optional>
#include <string_view>

#include "zorbe/platform/log.h"
#include "zorbe/python/error.h"

namespace zorbe::volume::logging {

// "off"/"none"/"disabled", "error", "warn"/"warning", "info", "debug",
// "trace" after trimming Unicode white space and lower-casing ASCII
// letters; anything else (the empty text too) gives nullopt.
std::optional<platform::log::LevelFilter> parse_level_filter(std::string_view text);

// Adds `configure_volume_client_logging` to the module.
python::Result<void> add_configure_volume_client_logging(PyObject* module);

}  // namespace zorbe::volume::logging

#endif  // ZORBE_NATIVE_SRC_VOLUME_LOGGING_BRIDGE_H_
