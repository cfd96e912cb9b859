/*
 * Exposes the blocking remote-call client to Python as a class. Construction binds the arguments,
 * converts them to native values, builds a config and connects; the connected client then lives
 * inside the Python object. A method copies its arguments out of Python, gives up the interpreter
 * lock while the native call runs, and builds its Python result once the lock is held again.
 * Native errors are turned into Python exceptions on the way out, except that a poll reports its
 * outcome in a dict.
 */
#include "remote_call_client.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_call_errors.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/gil.h"
#include "zorbe/python/guard.h"
#include "zorbe/python/instance.h"
#include "zorbe/python/module.h"
#include "zorbe/remote_call/blocking.h"
#include "zorbe/service_auth/settings.h"

namespace zorbe::remote_call::py {
namespace {

// The native value behind a RemoteCallClient object.
struct PyRemoteCallClient {
  // Null once moved from. The destructor tests for that, so the emptied temporaries left by
  // instance creation neither release the lock nor shut anything down.
  std::unique_ptr<BlockingRemoteCallClient> client;

  explicit PyRemoteCallClient(BlockingRemoteCallClient connected)
      : client(std::make_unique<BlockingRemoteCallClient>(std::move(connected))) {}
  PyRemoteCallClient(PyRemoteCallClient&&) noexcept = default;
  // A defaulted move assignment would destroy the client already held without releasing the
  // interpreter lock first, so only move construction is allowed.
  PyRemoteCallClient& operator=(PyRemoteCallClient&&) = delete;

  // Runs with the interpreter lock held (deallocation, or a failed instance
  // creation). Shutting the runtime down joins its threads; the lock is
  // released meanwhile so that no thread of this process that needs it can
  // hold the shut-down up.
  ~PyRemoteCallClient() {
    if (!client) return;
    // Must stand before the reset: the lock is given up here and taken back when this object
    // leaves scope, after the client is gone. The member's own destructor then finds a null
    // pointer.
    python::GilRelease unlocked;
    client.reset();
  }
};

constexpr const char kModule[] = "zorbecompute._native";
constexpr const char kClassName[] = "RemoteCallClient";

// ---- constructor ----

constexpr python::Param kNewParams[] = {
    python::required("endpoint"),
    python::none_default("metadata"),
    python::none_default("use_tls"),
    python::value_default("initial_poll_delay_ms", "50"),
    python::value_default("max_poll_delay_ms", "5000"),
    python::value_default("poll_backoff_multiplier", "1.7"),
    python::none_default("max_message_size"),
    python::none_default("auth_endpoint"),
    python::none_default("exchange_token"),
    python::none_default("requested_permissions"),
    python::none_default("auth_rpc_timeout_ms"),
    python::none_default("auth_retry_interval_ms"),
};
// The parameter kinds go with the reads in convert_constructor_args: required with required,
// none_default with optional, value_default with or_default. Changing a kind or a name here means
// changing the matching read there.
constexpr python::Signature kNew{kClassName, "__new__", kNewParams};

python::Result<std::vector<std::int32_t>> to_permissions(PyObject* object) {
  return python::to_vec(object, python::to_i32);
}

// Everything the constructor takes from Python, converted in parameter order.
struct ConstructorArgs {
  std::string endpoint;
  std::optional<HeaderList> metadata;
  std::optional<bool> use_tls;
  // The zeros here and below are only initial values. convert_constructor_args overwrites them
  // with the argument or with the signature's default (50, 5000 and 1.7) before build_config reads
  // them.
  std::uint64_t initial_poll_delay_ms = 0;
  std::uint64_t max_poll_delay_ms = 0;
  double poll_backoff_multiplier = 0;
  std::optional<std::size_t> max_message_size;
  std::optional<std::string> auth_endpoint;
  std::optional<std::string> exchange_token;
  std::optional<std::vector<std::int32_t>> requested_permissions;
  std::optional<std::uint64_t> auth_rpc_timeout_ms;
  std::optional<std::uint64_t> auth_retry_interval_ms;
};

// The first conversion that fails ends the function, so with several bad arguments the caller sees
// the error of the earliest parameter. Nothing has been connected by then.
python::Result<ConstructorArgs> convert_constructor_args(const python::BoundArgs& bound) {
  ConstructorArgs out;
  ZORBE_PY_TRY(out.endpoint, bound.required(kNew.arg("endpoint"), python::to_string));
  ZORBE_PY_TRY(out.metadata, bound.optional(kNew.arg("metadata"), python::to_string_pairs));
  ZORBE_PY_TRY(out.use_tls, bound.optional(kNew.arg("use_tls"), python::to_bool));
  ZORBE_PY_TRY(out.initial_poll_delay_ms, bound.or_default(kNew.arg("initial_poll_delay_ms"), python::to_u64));
  ZORBE_PY_TRY(out.max_poll_delay_ms, bound.or_default(kNew.arg("max_poll_delay_ms"), python::to_u64));
  ZORBE_PY_TRY(out.poll_backoff_multiplier, bound.or_default(kNew.arg("poll_backoff_multiplier"), python::to_f64));
  ZORBE_PY_TRY(out.max_message_size, bound.optional(kNew.arg("max_message_size"), python::to_usize));
  ZORBE_PY_TRY(out.auth_endpoint, bound.optional(kNew.arg("auth_endpoint"), python::to_string));
  ZORBE_PY_TRY(out.exchange_token, bound.optional(kNew.arg("exchange_token"), python::to_string));
  ZORBE_PY_TRY(out.requested_permissions, bound.optional(kNew.arg("requested_permissions"), to_permissions));
  ZORBE_PY_TRY(out.auth_rpc_timeout_ms, bound.optional(kNew.arg("auth_rpc_timeout_ms"), python::to_u64));
  ZORBE_PY_TRY(out.auth_retry_interval_ms, bound.optional(kNew.arg("auth_retry_interval_ms"), python::to_u64));
  return out;
}

python::Result<RemoteCallClientConfig> build_config(ConstructorArgs args) {
  RemoteCallClientConfig config;
  // Has to come before the next line, which moves the endpoint away while default_use_tls still
  // needs to read it. The test is for presence, not value, so an explicit False is kept and only
  // an absent argument takes the default for the endpoint.
  config.use_tls = args.use_tls ? *args.use_tls : default_use_tls(args.endpoint);
  config.endpoint = std::move(args.endpoint);
  config.initial_poll_delay = Duration::from_millis(args.initial_poll_delay_ms);
  config.max_poll_delay = Duration::from_millis(args.max_poll_delay_ms);
  config.poll_backoff_multiplier = clamp_poll_backoff_multiplier(args.poll_backoff_multiplier);
  // The one Python argument limits both directions; when it is absent both limits stay unset.
  config.max_decoding_message_size = args.max_message_size;
  config.max_encoding_message_size = args.max_message_size;
  config.timeout = std::nullopt;
  if (args.metadata) config.metadata = std::move(*args.metadata);

  // Compares presence, not content: exactly one of the two being given is an error, while an empty
  // string still counts as given. With neither, service_auth is left as the config's default.
  if (args.auth_endpoint.has_value() != args.exchange_token.has_value()) {
    return std::unexpected(
        python::Error::runtime_error("auth_endpoint and exchange_token must be provided together"));
  }
  // The permissions and the two auth times are read only in this branch, so without an auth
  // endpoint they have no effect on the config.
  if (args.auth_endpoint) {
    ServiceAuthConfig auth;
    auth.auth_endpoint = std::move(*args.auth_endpoint);
    auth.exchange_token = std::move(*args.exchange_token);
    if (args.requested_permissions) auth.requested_permissions = std::move(*args.requested_permissions);
    // Checks whichever list is in force, the caller's or the default of ServiceAuthConfig, so an
    // unaccepted permission raises RuntimeError before any connection is tried.
    if (auto known = service_auth::check_requested_permissions(auth.requested_permissions); !known) {
      return std::unexpected(python::Error::runtime_error(known.error().to_string()));
    }
    if (args.auth_rpc_timeout_ms) auth.auth_rpc_timeout = Duration::from_millis(*args.auth_rpc_timeout_ms);
    if (args.auth_retry_interval_ms) auth.auth_retry_interval = Duration::from_millis(*args.auth_retry_interval_ms);
    config.service_auth = std::move(auth);
  }
  return config;
}

// Declared ahead because of a cycle: new_client needs the class, and the class definition needs
// the slots that point at new_client.
python::PyClass<PyRemoteCallClient>& client_class();

PyObject* new_client(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return python::guard([&]() -> python::Result<python::Ref> {
    ZORBE_PY_TRY(python::BoundArgs bound, python::bind(kNew, args, kwargs));
    ZORBE_PY_TRY(ConstructorArgs converted, convert_constructor_args(bound));
    ZORBE_PY_TRY(RemoteCallClientConfig config, build_config(std::move(converted)));
    // Connects with the lock held: no other Python thread runs until the
    // client is connected (and, with service auth, has its first token).
    auto connected = BlockingRemoteCallClient::connect(std::move(config));
    if (!connected) return std::unexpected(to_py_err(std::move(connected).error()));
    return client_class().create_in(subtype, PyRemoteCallClient(std::move(*connected)));
  });
}

// ---- methods ----

python::Result<python::Ref> chunks_to_pylist(Chunks chunks) {
  // PyList_New leaves its slots null until they are filled. If an item fails below, dropping the
  // half-filled list is still fine, since list deallocation skips null slots.
  ZORBE_PY_TRY(python::Ref list, python::check(PyList_New(static_cast<Py_ssize_t>(chunks.size()))));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ZORBE_PY_TRY(python::Ref item, python::new_bytes(std::string_view(chunks[i])));
    // Frees each chunk as soon as Python has its copy, so the peak is about the whole result plus
    // one chunk rather than twice the result. Swapping with an empty temporary gives the memory
    // back, where clear() could keep the capacity.
    std::string().swap(chunks[i]);
    // Takes over the reference, hence release(). It neither checks bounds nor drops an old item,
    // which suits only a new list whose slots are each filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Every dict has the same six keys. "cursor" and "poll_count" carry the names of poll_next's
// parameters, so a caller can hand them to its next poll; this layer keeps no poll position
// itself.
python::Result<python::Ref> poll_dict(PollResult poll) {
  ZORBE_PY_TRY(python::Ref dict, python::new_dict());
  ZORBE_PY_TRY(python::Ref status, python::new_int(poll.status.value()));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "status", status));
  ZORBE_PY_TRY(python::Ref status_name, python::new_str(poll.status.name()));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "status_name", status_name));
  ZORBE_PY_TRY(python::Ref chunks, chunks_to_pylist(std::move(poll.chunks)));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "chunks", chunks));
  ZORBE_PY_TRY(python::Ref cursor, python::new_str(poll.cursor));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "cursor", cursor));
  // None stands in when the poll has no error text, so Python code can read the key without
  // testing for it.
  python::Ref error_message = python::none();
  if (poll.error_message) {
    ZORBE_PY_TRY(error_message, python::new_str(*poll.error_message));
  }
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "error_message", error_message));
  ZORBE_PY_TRY(python::Ref poll_count, python::new_uint(poll.poll_count));
  ZORBE_PY_CHECK(python::dict_set(dict.get(), "poll_count", poll_count));
  return dict;
}

template <class T>
python::Result<T> or_raise(Result<T> result) {
  // Each use comes after allow_threads has returned, so the Python error is made with the
  // interpreter lock held. The result is consumed either way: its error or its value is moved out.
  if (!result) return std::unexpected(to_py_err(std::move(result).error()));
  return std::move(*result);
}

using Shared = python::Shared<PyRemoteCallClient>;

constexpr python::Param kCallParams[] = {python::required("name"), python::required("input_ipc"),
                                         python::none_default("metadata")};
constexpr python::Signature kEnqueue{kClassName, "enqueue", kCallParams};
constexpr python::Signature kCallIpc{kClassName, "call_ipc", kCallParams};
// A first poll needs only the call id: the cursor is then absent and the count is 0.
constexpr python::Param kPollParams[] = {python::required("call_id"), python::none_default("cursor"),
                                         python::value_default("poll_count", "0")};
constexpr python::Signature kPollNext{kClassName, "poll_next", kPollParams};
constexpr python::Param kCallIdParams[] = {python::required("call_id")};
constexpr python::Signature kGetResultChunks{kClassName, "get_result_chunks", kCallIdParams};
constexpr python::Param kFunctionNameParams[] = {python::required("function_name")};
constexpr python::Signature kPurgeFunction{kClassName, "purge_function", kFunctionNameParams};
// Serves only the doc text. purge_all is registered with METH_NOARGS, so Python itself refuses
// arguments and nothing is bound against this signature.
constexpr python::Signature kPurgeAll{kClassName, "purge_all", {}};

// The arguments of enqueue and call_ipc, copied out of their Python objects.
struct CallArgs {
  std::string name;
  // Raw bytes, which may include NULs. Owning a copy matters because the call runs without the
  // interpreter lock, when other threads may change or drop the Python objects.
  std::string input;
  std::optional<HeaderList> metadata;
};

// S is kEnqueue or kCallIpc, which share their parameters.
template <const python::Signature& S>
python::Result<CallArgs> convert_call_args(const python::BoundArgs& bound) {
  CallArgs out;
  ZORBE_PY_TRY(out.name, bound.required(S.arg("name"), python::to_string));
  ZORBE_PY_TRY(out.input, bound.required(S.arg("input_ipc"), python::to_bytes));
  ZORBE_PY_TRY(out.metadata, bound.optional(S.arg("metadata"), python::to_string_pairs));
  return out;
}

// The body of a fast-call method: binds the arguments, borrows `self`, then
// runs `body(bound, client)`.
template <class Body>
PyObject* method(const python::Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                 PyObject* kwnames, Body&& body) {
  return python::guard([&]() -> python::Result<python::Ref> {
    // Binding comes first, so a wrong argument list is reported before self is borrowed. The
    // argument values are converted later, inside the body.
    ZORBE_PY_TRY(python::BoundArgs bound,
                 python::bind(signature, args, static_cast<std::size_t>(nargsf), kwnames));
    // Stays in scope until the body returns, so the borrow also covers the time in which the body
    // has released the lock.
    ZORBE_PY_TRY(Shared client, client_class().shared(self));
    return body(bound, *client->client);
  });
}

PyObject* call_ipc(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return method(kCallIpc, self, args, nargsf, kwnames,
                [](const python::BoundArgs& bound, const BlockingRemoteCallClient& client) -> python::Result<python::Ref> {
                  ZORBE_PY_TRY(CallArgs call, convert_call_args<kCallIpc>(bound));
                  // The lambda must not touch Python objects, as it runs without the lock.
                  // Capturing by reference is fine because allow_threads finishes it before
                  // returning, and the strings are moved since nothing reads them afterwards.
                  Result<Chunks> chunks = python::allow_threads([&] {
                    return client.call_ipc(std::move(call.name), std::move(call.input), std::move(call.metadata));
                  });
                  ZORBE_PY_TRY(Chunks received, or_raise(std::move(chunks)));
                  return chunks_to_pylist(std::move(received));
                });
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return method(kEnqueue, self, args, nargsf, kwnames,
                [](const python::BoundArgs& bound, const BlockingRemoteCallClient& client) -> python::Result<python::Ref> {
                  ZORBE_PY_TRY(CallArgs call, convert_call_args<kEnqueue>(bound));
                  Result<std::string> call_id = python::allow_threads([&] {
                    return client.enqueue(std::move(call.name), std::move(call.input), std::move(call.metadata));
                  });
                  // The id is what poll_next and get_result_chunks take as call_id; no result
                  // chunks are returned here, unlike call_ipc.
                  ZORBE_PY_TRY(std::string id, or_raise(std::move(call_id)));
                  return python::new_str(id);
                });
}

PyObject* poll_next(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return method(kPollNext, self, args, nargsf, kwnames,
                [](const python::BoundArgs& bound, const BlockingRemoteCallClient& client) -> python::Result<python::Ref> {
                  ZORBE_PY_TRY(std::string call_id, bound.required(kPollNext.arg("call_id"), python::to_string));
                  ZORBE_PY_TRY(std::optional<std::string> cursor,
                               bound.optional(kPollNext.arg("cursor"), python::to_string));
                  ZORBE_PY_TRY(std::uint64_t poll_count, bound.or_default(kPollNext.arg("poll_count"), python::to_u64));
                  // Yields a plain PollResult rather than a Result, so there is no or_raise: an
                  // error text reaches Python under "error_message" instead of being raised here.
                  PollResult poll = python::allow_threads([&] {
                    // The native call takes a plain string, so an absent cursor is passed as an
                    // empty one.
                    return client.poll_next(std::move(call_id), std::move(cursor).value_or(std::string()), poll_count);
                  });
                  return poll_dict(std::move(poll));
                });
}

PyObject* get_result_chunks(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return method(kGetResultChunks, self, args, nargsf, kwnames,
                [](const python::BoundArgs& bound, const BlockingRemoteCallClient& client) -> python::Result<python::Ref> {
                  ZORBE_PY_TRY(std::string call_id, bound.required(kGetResultChunks.arg("call_id"), python::to_string));
                  Result<Chunks> chunks =
                      python::allow_threads([&] { return client.get_result_chunks(std::move(call_id)); });
                  // A failure is raised before any list is built, so Python gets either all
                  // received chunks or an exception.
                  ZORBE_PY_TRY(Chunks received, or_raise(std::move(chunks)));
                  return chunks_to_pylist(std::move(received));
                });
}

PyObject* purge_function(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return method(kPurgeFunction, self, args, nargsf, kwnames,
                [](const python::BoundArgs& bound, const BlockingRemoteCallClient& client) -> python::Result<python::Ref> {
                  ZORBE_PY_TRY(std::string function_name,
                               bound.required(kPurgeFunction.arg("function_name"), python::to_string));
                  Result<std::uint64_t> removed =
                      python::allow_threads([&] { return client.purge_function(std::move(function_name)); });
                  // Raises if the purge failed; otherwise Python gets the number as an int, and
                  // zero is an ordinary result.
                  ZORBE_PY_TRY(std::uint64_t count, or_raise(std::move(removed)));
                  return python::new_uint(count);
                });
}

PyObject* purge_all(PyObject* self, PyObject* /*unused*/) {
  // Repeats the guard and the borrow of method() because a METH_NOARGS function has another C
  // signature and no arguments to bind.
  return python::guard([&]() -> python::Result<python::Ref> {
    ZORBE_PY_TRY(Shared client, client_class().shared(self));
    const BlockingRemoteCallClient& blocking = *client->client;
    // The counts come back as native values and the dict is built only afterwards, since creating
    // Python objects needs the lock again.
    Result<PurgeCounts> removed = python::allow_threads([&] { return blocking.purge_all(); });
    ZORBE_PY_TRY(PurgeCounts counts, or_raise(std::move(removed)));
    ZORBE_PY_TRY(python::Ref dict, python::new_dict());
    for (const auto& [function_name, count] : counts) {
      ZORBE_PY_TRY(python::Ref key, python::new_str(function_name));
      ZORBE_PY_TRY(python::Ref value, python::new_uint(count));
      ZORBE_PY_CHECK(python::dict_set(dict.get(), key.get(), value));
    }
    return dict;
  });
}

template <auto F>
PyCFunction fastcall() {
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types. Python calls the function by its flags, so the result must be registered with
  // METH_FASTCALL | METH_KEYWORDS; other flags would pass the wrong arguments.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Python keeps pointers into this table, so it must have static storage, and the null entry marks
// its end.
PyMethodDef kMethods[] = {
    {"call_ipc", fastcall<&call_ipc>(), METH_FASTCALL | METH_KEYWORDS, python::doc_of<kCallIpc>},
    {"enqueue", fastcall<&enqueue>(), METH_FASTCALL | METH_KEYWORDS, python::doc_of<kEnqueue>},
    {"poll_next", fastcall<&poll_next>(), METH_FASTCALL | METH_KEYWORDS, python::doc_of<kPollNext>},
    {"get_result_chunks", fastcall<&get_result_chunks>(), METH_FASTCALL | METH_KEYWORDS,
     python::doc_of<kGetResultChunks>},
    {"purge_function", fastcall<&purge_function>(), METH_FASTCALL | METH_KEYWORDS, python::doc_of<kPurgeFunction>},
    {"purge_all", &purge_all, METH_NOARGS, python::doc_of<kPurgeAll>},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_client)},
    {Py_tp_methods, static_cast<void*>(kMethods)},
};

python::PyClass<PyRemoteCallClient>& client_class() {
  // One object for the whole process: construction, the borrows of self and registration all have
  // to use the same class. constinit makes its initialization happen at compile time, so the first
  // call has no initialization to run or to lock.
  static constinit python::PyClass<PyRemoteCallClient> cls({
      .module = kModule,
      .name = kClassName,
      .text_signature = python::text_signature_of<kNew>,
      .doc = "",
      .slots = kSlots,
  });
  return cls;
}

}  // namespace

// The first registration step of `_native`, which also puts the class first in that module's
// `__all__`.
python::Result<void> add_remote_call_client(PyObject* module) { return python::add_class(module, client_class()); }

}  // namespace zorbe::remote_call::py
