/*
 * Builds the native volume client behind a Python object and takes it apart again. Construction
 * converts the arguments, fills a session, wraps the optional Python refresher in a holder and
 * creates a client and a runtime, both owned by the object. A token refresh travels from the
 * session's callback to the calling thread, into the Python callable, and back as a token or a
 * transport error. Session and object share the holder, so the cycle collector can reach the
 * callable through the object. Destruction gives up the shares in a fixed order, or abandons
 * client and runtime in a forked child.
 */
#include "volume/client.h"

#include <algorithm>
#include <exception>
#include <format>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorbe/platform/parallelism.h"
#include "zorbe/python/binder.h"
#include "zorbe/python/convert.h"
#include "zorbe/python/guard.h"
#include "volume/calling_thread.h"
#include "volume/handles.h"

namespace zorbe::volume::py {
namespace {

using python::Ref;
using python::Result;

constexpr const char kClassName[] = "VolumeNativeClient";
constexpr const char kDefaultServer[] = "tarvex";

constexpr python::Param kNewParams[] = {
    python::required("endpoint"),         python::required("token"),
    python::none_default("env_id"),       python::none_default("commit_author"),
    python::none_default("extra_headers"), python::none_default("zorbe_server"),
    python::none_default("token_refresher"),
};
constexpr python::Signature kNew{kClassName, "__new__", kNewParams};

// The strings are native copies. `token_refresher` stays valid only while the call's arguments
// live, so it must reach a RefresherHolder before new_client returns.
struct ConstructorArgs {
  std::string endpoint;
  std::string token;
  std::optional<std::string> env_id;
  std::optional<std::string> commit_author;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
  std::optional<std::string> zorbe_server;
  PyObject* token_refresher = nullptr;  // borrowed from the call
};

// Converts in parameter order and stops at the first failure, so with several bad arguments the
// error is about the earliest one.
Result<ConstructorArgs> convert_constructor_args(const python::BoundArgs& bound) {
  ConstructorArgs out;
  ZORBE_PY_TRY(out.endpoint, bound.required(kNew.arg("endpoint"), python::to_string));
  ZORBE_PY_TRY(out.token, bound.required(kNew.arg("token"), python::to_string));
  ZORBE_PY_TRY(out.env_id, bound.optional(kNew.arg("env_id"), python::to_string));
  ZORBE_PY_TRY(out.commit_author, bound.optional(kNew.arg("commit_author"), python::to_string));
  ZORBE_PY_TRY(out.extra_headers, bound.optional(kNew.arg("extra_headers"), python::to_string_pairs));
  ZORBE_PY_TRY(out.zorbe_server, bound.optional(kNew.arg("zorbe_server"), python::to_string));
  constexpr python::Arg kRefresher = kNew.arg("token_refresher");
  // An explicit None counts as not given, so no holder is made for it.
  if (bound.given(kRefresher) && bound[kRefresher] != Py_None) out.token_refresher = bound[kRefresher];
  return out;
}

// The returned lambda is not itself a coroutine: it copies the holder into the frame of
// on_calling_thread, so a refresh in progress does not depend on the lambda's own captures staying
// alive.
TokenRefresher refresher_bridge(std::shared_ptr<RefresherHolder> holder) {
  return [holder = std::move(holder)]() -> asio::awaitable<VolumeResult<std::string>> {
    // The computation owns its reference to the holder; a lane hands the
    // call to the thread that made the call.
    return on_calling_thread([held = holder] { return call_python_token_refresher(*held); });
  };
}

PyObject* new_client(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return python::guard([&]() -> Result<Ref> {
    ZORBE_PY_TRY(python::BoundArgs bound, python::bind(kNew, args, kwargs));
    ZORBE_PY_TRY(ConstructorArgs converted, convert_constructor_args(bound));

    BearerSession session(std::move(converted.token));
    // `env_id` and `commit_author` are assigned only when given, which leaves the session's own
    // initial values otherwise; `server` is assigned in both cases.
    if (converted.env_id) session.env_id = std::move(converted.env_id);
    session.server = converted.zorbe_server ? std::move(*converted.zorbe_server) : std::string(kDefaultServer);
    if (converted.commit_author) session.commit_author = std::move(converted.commit_author);
    if (converted.extra_headers) {
      for (auto& [name, value] : *converted.extra_headers) {
        session.extra_headers.emplace_back(std::move(name), std::move(value));
      }
    }
    // Stays null without a refresher. Otherwise it has two owners, the session's callback and the
    // Python object, and the callable is released when the last of them goes.
    std::shared_ptr<RefresherHolder> holder;
    if (converted.token_refresher != nullptr) {
      holder = std::make_shared<RefresherHolder>(converted.token_refresher);
      session = session.with_token_refresher(refresher_bridge(holder));
    }
    auto client = std::make_shared<const VolumeClient>(std::move(converted.endpoint), std::move(session));

    platform::RuntimeOptions options;
    options.worker_threads = runtime_worker_threads(platform::available_parallelism());
    auto runtime = platform::Runtime::create(options);
    if (!runtime) return std::unexpected(python::Error::runtime_error(runtime.error().message));
    return volume_client_class().create_in(
        subtype, PyVolumeNativeClient(std::move(client), std::shared_ptr<platform::Runtime>(std::move(*runtime)),
                                      std::move(holder)));
  });
}

// The cycle collector's view: the refresher is the one Python object the
// native value keeps.
int traverse_client(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to that type, and the collector must be shown
  // this edge too or it cannot free a cycle that runs through the type.
  Py_VISIT(Py_TYPE(self));
  auto* instance = reinterpret_cast<python::Instance<PyVolumeNativeClient>*>(self);
  const auto& holder = instance->value().refresher;
  return holder ? holder->traverse(visit, arg) : 0;
}

// Breaks cycles such as a refresher that is a bound method of the object storing this client. Only
// the holder's content is cleared, because the session's callback still shares the holder;
// call_python_token_refresher has a branch for finding no callable.
int clear_client(PyObject* self) {
  auto* instance = reinterpret_cast<python::Instance<PyVolumeNativeClient>*>(self);
  if (const auto& holder = instance->value().refresher) holder->clear();
  return 0;
}

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_client)},
    {Py_tp_methods, static_cast<void*>(volume_client_methods)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_client)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_client)},
};

}  // namespace

// The last share may be dropped by a thread that does not hold the interpreter lock, so the lock
// is taken here. During interpreter shutdown the reference is deliberately left alone, since a
// thread that asks for the lock then may hang or be ended.
RefresherHolder::~RefresherHolder() {
  if (object_ == nullptr) return;
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  python::GilAcquire gil;
  Py_CLEAR(object_);
}

// Reports a refresher that raises, or whose result python::to_string rejects, as a transport
// error. Only the text of the Python exception survives, not the exception object, so nothing
// depends on the lock once this returns.
VolumeResult<std::string> call_python_token_refresher(RefresherHolder& holder) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) {
    return std::unexpected(VolumeClientError::transport("token refresher failed: the interpreter is shutting down"));
  }
  python::GilAcquire gil;
  // Every Python object of this call lives in the inner scope, so all are
  // released before the lock is given back.
  std::optional<std::string> failure;
  std::string token;
  {
    PyObject* callable = holder.object();
    if (callable == nullptr) {
      failure = "the refresher was released";
    } else {
      Result<std::string> text = python::check(PyObject_CallNoArgs(callable)).and_then([](Ref result) {
        return python::to_string(result.get());
      });
      if (text) {
        token = std::move(*text);
      } else {
        failure = text.error().display();
      }
    }
  }
  if (failure) return std::unexpected(VolumeClientError::transport(std::format("token refresher failed: {}", *failure)));
  return token;
}

// At least two threads even on a single core, and no more than eight on a large machine: 1 gives
// 2, 6 gives 6, 64 gives 8.
std::size_t runtime_worker_threads(std::size_t available_parallelism) {
  return std::clamp<std::size_t>(available_parallelism, 2, 8);
}

PyVolumeNativeClient::~PyVolumeNativeClient() {
  // Our share of the refresher goes with the lock held; the session's share
  // takes the lock itself when the client is released below.
  refresher.reset();
  // With both pointers empty there is nothing to shut down, so the lock is not given up for
  // nothing.
  if (!client && !runtime) return;
  if (inherited()) {
    // Shutting down would join threads that exist only in the parent.
    (void)new std::shared_ptr<const VolumeClient>(std::move(client));
    (void)new std::shared_ptr<platform::Runtime>(std::move(runtime));
    return;
  }
  // Shutting down joins the runtime's threads, and one of them may be waiting for the interpreter
  // lock; holding it here could deadlock. The client goes first, while its runtime still exists.
  python::GilRelease unlocked;
  client.reset();
  runtime.reset();
}

python::Error inherited_client_error() {
  return python::Error::runtime_error(
      "the client was created in the parent process before fork(); create a new client in this "
      "process");
}

// constinit makes the descriptor ready before any code runs, so the first call needs no
// initialisation step.
python::PyClass<PyVolumeNativeClient>& volume_client_class() {
  static constinit python::PyClass<PyVolumeNativeClient> cls({
      .module = kClassModule,
      .name = kClassName,
      .text_signature = python::text_signature_of<kNew>,
      .doc = "Connect a Python-facing client. One instance owns one multi-thread Asio runtime, "
             "shared by every call made on it.",
      .slots = kSlots,
  });
  return cls;
}

void raise_runtime_failure(const platform::PlatformError& error) {
  // Rethrowing is the way to learn the type behind an exception_ptr. Running out of memory goes on
  // as std::bad_alloc; any other exception is swallowed here and reported through the text of
  // `error`.
  if (error.exception) {
    try {
      std::rethrow_exception(error.exception);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
  }
  throw python::InternalFailure(error.to_string());
}

// Has to run before an operation blocks. A refresher runs on the thread that made the call, inside
// that thread's loop, so a nested blocking call would keep the loop from serving the operation
// that is waiting for the refresher.
void check_may_block() {
  if (platform::Runtime::current() != nullptr || platform::CallerLoop::current() != nullptr) {
    throw python::InternalFailure(
        "a volume client call cannot block a thread that drives a runtime (called from a token refresher or a "
        "logging handler)");
  }
}

}  // namespace zorbe::volume::py
