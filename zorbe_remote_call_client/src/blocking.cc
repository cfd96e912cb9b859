#include "zorbe/remote_call/blocking.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "zorbe/platform/grpc/completion_queue.h"
#include "zorbe/platform/runtime.h"

namespace zorbe::remote_call {
namespace {

// The OS error behind a runtime that could not be built.
std::error_code runtime_error_code(const platform::PlatformError& error) {
  if (error.exception) {
    try {
      std::rethrow_exception(error.exception);
    } catch (const std::system_error& e) {
      return e.code();
    } catch (...) {
    }
  }
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// An operation that did not run to its end is an internal failure: its
// exception, or the runtime's reason, goes to the caller's boundary.
[[noreturn]] void rethrow(const platform::PlatformError& error) {
  if (error.exception) std::rethrow_exception(error.exception);
  throw std::runtime_error(error.to_string());
}

// The process that connected the first client. gRPC's process-wide state
// (its polling set, timer and executor threads) does not survive fork(): a
// child of a process that has used it would hang connecting, and its
// polling would take events meant for the parent. Such a child fails to
// connect instead.
std::atomic<pid_t> grpc_process{0};

bool grpc_started_in_parent() {
  const pid_t self = ::getpid();
  pid_t first = 0;
  return !grpc_process.compare_exchange_strong(first, self) && first != self;
}

RemoteCallError inherited_error() {
  return RemoteCallError::runtime(
      "the client was created in the parent process before fork(); create a new client in this "
      "process");
}

}  // namespace

BlockingRemoteCallClient::BlockingRemoteCallClient(std::unique_ptr<platform::Runtime> runtime,
                                                   std::unique_ptr<RemoteCallClient> client)
    : runtime_(std::move(runtime)), client_(std::move(client)), owner_(::getpid()) {}

bool BlockingRemoteCallClient::inherited() const { return owner_ != ::getpid(); }

BlockingRemoteCallClient::BlockingRemoteCallClient(BlockingRemoteCallClient&&) noexcept = default;

BlockingRemoteCallClient& BlockingRemoteCallClient::operator=(BlockingRemoteCallClient&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
    client_ = std::move(other.client_);
    owner_ = other.owner_;
  }
  return *this;
}

BlockingRemoteCallClient::~BlockingRemoteCallClient() { release(); }

void BlockingRemoteCallClient::release() {
  if (inherited()) {
    // A copy of the parent's client: the threads a shutdown would join are
    // not here, and the transport's state is the parent's. It is left as is.
    (void)client_.release();
    (void)runtime_.release();
    return;
  }
  // Calls in flight and the refresh task are cancelled and the transport's
  // thread has delivered its last completion before the runtime stops, so
  // no completion can reach a runtime that is gone.
  if (client_) client_->shutdown();
  runtime_.reset();
  client_.reset();
}

Result<BlockingRemoteCallClient> BlockingRemoteCallClient::connect(RemoteCallClientConfig config) {
  if (grpc_started_in_parent()) {
    return std::unexpected(RemoteCallError::runtime(
        "this process was forked from one that had connected a client; gRPC cannot be used here "
        "(start processes with the spawn method, or fork before the first client)"));
  }
  auto runtime = platform::Runtime::create(platform::RuntimeOptions{});
  if (!runtime) return std::unexpected(RemoteCallError::runtime(runtime_error_code(runtime.error())));
  auto connected = (*runtime)->block_on(RemoteCallClient::connect(std::move(config)));
  if (!connected) rethrow(connected.error());
  if (!*connected) return std::unexpected(std::move(connected->error()));
  auto client = std::make_unique<RemoteCallClient>(std::move(**connected));
  return BlockingRemoteCallClient(std::move(*runtime), std::move(client));
}

template <typename T>
T BlockingRemoteCallClient::run(asio::awaitable<T> op) const {
  if constexpr (!std::is_same_v<T, PollResult>) {
    // The operation is dropped unstarted: nothing reaches the transport.
    if (inherited()) return std::unexpected(inherited_error());
  }
  if (runtime_->is_worker_thread()) {
    rethrow(platform::PlatformError{platform::ErrorKind::kWrongThread,
                                    "blocking call from a worker thread of the client's runtime", nullptr});
  }
  // The operation runs here, on the calling thread, which also polls the
  // transport for its calls; timers and the refresh task stay on the runtime.
  platform::GrpcCallerLoop loop(runtime_->executor());
  auto outcome = loop.run(std::move(op));
  if (!outcome) rethrow(outcome.error());
  return std::move(*outcome);
}

Result<std::string> BlockingRemoteCallClient::enqueue(std::string name, std::string input,
                                                      std::optional<HeaderList> metadata) const {
  if (!metadata) return run(client_->enqueue(std::move(name), std::move(input)));
  return run(client_->enqueue_with_metadata(std::move(name), std::move(input), std::move(*metadata)));
}

Result<Chunks> BlockingRemoteCallClient::call_ipc(std::string name, std::string input,
                                                  std::optional<HeaderList> metadata) const {
  if (!metadata) return run(client_->call_ipc(std::move(name), std::move(input)));
  return run(client_->call_ipc_with_metadata(std::move(name), std::move(input), std::move(*metadata)));
}

PollResult BlockingRemoteCallClient::poll_next(std::string call_id, std::string cursor,
                                               uint64_t poll_count) const {
  if (inherited()) {
    // Folded like any failed poll: the cursor and count are kept.
    PollResult failed;
    failed.status = RemoteCallStatus::failed();
    failed.cursor = std::move(cursor);
    failed.error_message = inherited_error().to_string();
    failed.poll_count = poll_count;
    return failed;
  }
  return run(client_->poll_next(std::move(call_id), std::move(cursor), poll_count));
}

Result<Chunks> BlockingRemoteCallClient::get_result_chunks(std::string call_id) const {
  return run(client_->get_result_chunks(std::move(call_id)));
}

Result<uint64_t> BlockingRemoteCallClient::purge_function(std::string name) const {
  return run(client_->purge_function(std::move(name)));
}

Result<PurgeCounts> BlockingRemoteCallClient::purge_all() const { return run(client_->purge_all()); }

}  // namespace zorbe::remote_call
