// BlockingRemoteCallClient: a RemoteCallClient with a runtime of its own and
// blocking operations, for callers without an asynchronous runtime (the
// Python binding layer).
//
//   auto client = BlockingRemoteCallClient::connect(std::move(config));
//   if (!client) return client.error();
//   auto id = client->enqueue("fn", input, std::nullopt);
//
// Each operation runs the matching RemoteCallClient operation to completion
// on the calling thread with the runtime's help and returns its result
// unchanged: the calling thread runs the operation's steps and polls the
// transport for its calls (a platform::GrpcCallerLoop, see
// platform/grpc/blocking_calls.md), while timers and the refresh task stay
// on the runtime. Operations never call into Python and may run with or without
// the interpreter lock; they must not be called from the client's own
// runtime threads. An unexpected internal failure (an exception inside an
// operation) is rethrown to the caller.
//
// Thread-safe: any number of threads may call operations at once. Destroying
// the client cancels what is in flight, stops the refresh task and joins
// every thread the client started; it never waits on the network.
//
// A client serves the process that connected it. In a child made by fork()
// its threads do not exist and its transport shares sockets and polling
// state with the parent: there every operation fails at once with kRuntime
// (poll_next with a failed PollResult) without touching the transport, and
// destroying the client frees nothing and joins nothing, so neither process
// can hang on it. The parent's client is unaffected. gRPC itself does not
// survive fork(): once a client has connected, connect fails with kRuntime
// in every child forked from that process.
#ifndef ZORBE_REMOTE_CALL_BLOCKING_H_
#define ZORBE_REMOTE_CALL_BLOCKING_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "zorbe/remote_call/client.h"

namespace zorbe::platform {
class Runtime;
}

namespace zorbe::remote_call {

class BlockingRemoteCallClient {
 public:
  // Builds a multi-thread runtime (default worker count) and connects on it.
  // A runtime that cannot be built gives kRuntime; on any failure the
  // runtime is released before returning.
  static Result<BlockingRemoteCallClient> connect(RemoteCallClientConfig config);

  BlockingRemoteCallClient(BlockingRemoteCallClient&&) noexcept;
  BlockingRemoteCallClient& operator=(BlockingRemoteCallClient&&) noexcept;
  ~BlockingRemoteCallClient();

  // Absent metadata runs enqueue / call_ipc; present (even empty) runs the
  // _with_metadata form.
  Result<std::string> enqueue(std::string name, std::string input,
                              std::optional<HeaderList> metadata) const;
  Result<Chunks> call_ipc(std::string name, std::string input,
                          std::optional<HeaderList> metadata) const;
  // Never fails: a failed poll comes back as a PollResult with status failed.
  PollResult poll_next(std::string call_id, std::string cursor, uint64_t poll_count) const;
  Result<Chunks> get_result_chunks(std::string call_id) const;
  Result<uint64_t> purge_function(std::string name) const;
  Result<PurgeCounts> purge_all() const;

 private:
  BlockingRemoteCallClient(std::unique_ptr<platform::Runtime> runtime,
                           std::unique_ptr<RemoteCallClient> client);
  template <typename T>
  T run(asio::awaitable<T> op) const;
  void release();
  bool inherited() const;

  std::unique_ptr<platform::Runtime> runtime_;
  std::unique_ptr<RemoteCallClient> client_;
  pid_t owner_;  // the process that connected the client
};

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_BLOCKING_H_
