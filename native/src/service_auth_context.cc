/*
 * Builds a fresh Python dict of authentication settings from the process environment, or returns
 * None when no exchange token is set. The token is read first and decides whether the other
 * variables matter; a missing required one then becomes a RuntimeError. Values pass through one
 * reader that treats unusable text as absent, so the code after it handles only present or absent.
 * Each Python step may fail, and the first failure ends the call and drops the partly filled dict.
 */
#include "service_auth_context.h"

#include <cstdint>
#include <cstdlib>
#include <format>
#include <optional>
#include <string>

#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/module.h"
#include "zorbe/service_auth/settings.h"

namespace zorbe::service_auth::py {
namespace {

constexpr const char kTokenVar[] = "ZORBE_REMOTE_AUTH_EXCHANGE_TOKEN";
constexpr const char kApiServerVar[] = "ZORBE_API_SERVER";
constexpr const char kEnvironmentIdVar[] = "ZORBE_ENVIRONMENT_ID";
constexpr const char kGrpcEngineVar[] = "ZORBE_GRPC_ENGINE";

// The result is a view into `text`, so the caller's string must outlive it. "host//" gives "host",
// and "/" gives an empty view.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The value of an environment variable as text, or nullopt when it is
// absent, empty or not valid UTF-8.
python::Result<std::optional<std::string>> read_var(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string_view bytes(raw);
  // Decoding serves only as a strict UTF-8 check: the Python string is dropped and the original
  // bytes are returned, copied out of storage that a later change to the environment may
  // invalidate.
  python::Ref text = python::Ref::steal(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
  if (!text) {
    // Only a decoding error means "not set"; others, such as MemoryError, go to the caller. The
    // decoding error has to be cleared, since returning a result to Python with an exception still
    // pending is itself an error.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return std::unexpected(python::Error::fetch());
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(bytes);
}

python::Error missing_var(const char* name) {
  return python::Error::runtime_error(std::format("{} must be set when {} is set", name, kTokenVar));
}

python::Result<python::Ref> resolve() {
  ZORBE_PY_TRY(std::optional<std::string> token, read_var(kTokenVar));
  // Without a token nothing else is read, so an environment that sets only ZORBE_API_SERVER gives
  // None and no complaint about the missing id.
  if (!token) return python::none();
  ZORBE_PY_TRY(std::optional<std::string> api_server, read_var(kApiServerVar));
  if (!api_server) return std::unexpected(missing_var(kApiServerVar));
  ZORBE_PY_TRY(std::optional<std::string> environment_id, read_var(kEnvironmentIdVar));
  if (!environment_id) return std::unexpected(missing_var(kEnvironmentIdVar));

  ZORBE_PY_TRY(python::Ref result, python::new_dict());
  ZORBE_PY_TRY(python::Ref auth_endpoint, python::new_str(trim_trailing_slashes(*api_server)));
  ZORBE_PY_CHECK(python::dict_set(result.get(), "auth_endpoint", auth_endpoint));
  ZORBE_PY_TRY(python::Ref exchange_token, python::new_str(*token));
  ZORBE_PY_CHECK(python::dict_set(result.get(), "exchange_token", exchange_token));
  ZORBE_PY_TRY(python::Ref environment, python::new_str(*environment_id));
  ZORBE_PY_CHECK(python::dict_set(result.get(), "environment_id", environment));
  // A new list each call: callers may change what they got.
  ZORBE_PY_TRY(python::Ref permissions, python::new_list());
  for (std::int32_t permission : kRequestedPermissions) {
    ZORBE_PY_TRY(python::Ref item, python::new_int(permission));
    ZORBE_PY_CHECK(python::list_append(permissions.get(), item));
  }
  ZORBE_PY_CHECK(python::dict_set(result.get(), "requested_permissions", permissions));

  ZORBE_PY_TRY(std::optional<std::string> engine_url, read_var(kGrpcEngineVar));
  // The key "grpc_engine" is present in every returned dict, with None standing for an unset URL,
  // so Python code can index it without testing for it first.
  python::Ref engine = python::none();
  if (engine_url) {
    GrpcEngineTarget target = grpc_engine_target_from_url(*engine_url);
    ZORBE_PY_TRY(engine, python::new_dict());
    ZORBE_PY_TRY(python::Ref target_text, python::new_str(target.target));
    ZORBE_PY_CHECK(python::dict_set(engine.get(), "target", target_text));
    ZORBE_PY_CHECK(python::dict_set(engine.get(), "use_tls", python::new_bool(target.use_tls)));
  }
  ZORBE_PY_CHECK(python::dict_set(result.get(), "grpc_engine", engine));
  return result;
}

PyObject* call(PyObject* /*module*/, PyObject* /*unused*/) {
  return python::guard([] { return resolve(); });
}

constexpr python::Signature kResolve{"", "resolve_service_auth_context", {}};

// A Python function object keeps a pointer to its PyMethodDef, so this needs static storage.
PyMethodDef kDef = {"resolve_service_auth_context", &call, METH_NOARGS, python::doc_of<kResolve>};

}  // namespace

python::Result<void> add_resolve_service_auth_context(PyObject* module) {
  return python::add_function(module, &kDef);
}

}  // namespace zorbe::service_auth::py
