// RemoteCallClient: the asynchronous client of the remote-call services
// (zorbe.runtime.v1.AsyncRemoteCallService and RemoteCallService).
//
//   auto client = co_await RemoteCallClient::connect(std::move(config));
//   auto id = co_await client->enqueue("fn", input);
//   auto chunks = co_await client->get_result_chunks(*id);
//
// connect normalises and parses the endpoint, chooses TLS, sets up service
// authentication when configured (one token exchange inline, then a refresh
// task on the current runtime), connects the channel once, eagerly, and
// checks the default metadata last. Any failure releases everything made so
// far, the refresh task included.
//
// Every call composes its metadata (defaults, then the working token's
// `authorization` and `x-zorbe-server`, then per-call pairs), runs its
// exchange under the optional per-call timeout (purges never time out), and
// reports every gRPC status as RemoteCallError::kStatus. Nothing is retried.
//
// Must be connected and used on a platform::Runtime, which drives its
// background work. After connect the client is only read: any number of
// operations may run at once from any threads. A client must outlive the
// operations started on it; shutdown() (or destruction) cancels the calls
// still in flight and stops the refresh task.
#ifndef ZORBE_REMOTE_CALL_CLIENT_H_
#define ZORBE_REMOTE_CALL_CLIENT_H_

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorbe/remote_call/config.h"
#include "zorbe/remote_call/error.h"
#include "zorbe/remote_call/metadata.h"
#include "zorbe/remote_call/polling.h"

namespace zorbe::remote_call {

using Chunks = std::vector<std::string>;
using PurgeCounts = std::unordered_map<std::string, uint64_t>;

template <typename T>
using Result = std::expected<T, RemoteCallError>;

class RemoteCallClient {
 public:
  static asio::awaitable<Result<RemoteCallClient>> connect(RemoteCallClientConfig config);

  RemoteCallClient(RemoteCallClient&&) noexcept;
  RemoteCallClient& operator=(RemoteCallClient&&) noexcept;
  ~RemoteCallClient();

  // Queues one call; returns the call id exactly as the service sent it.
  asio::awaitable<Result<std::string>> enqueue(std::string name, std::string input) const;
  asio::awaitable<Result<std::string>> enqueue_with_metadata(std::string name, std::string input,
                                                             HeaderList metadata) const;

  // Runs one call as a request stream and returns every response chunk.
  asio::awaitable<Result<Chunks>> call_ipc(std::string name, std::string input) const;
  asio::awaitable<Result<Chunks>> call_ipc_with_metadata(std::string name, std::string input,
                                                         HeaderList metadata) const;
  asio::awaitable<Result<Chunks>> call_ipc_chunks(std::string name, Chunks inputs) const;
  asio::awaitable<Result<Chunks>> call_ipc_chunks_with_metadata(std::string name, Chunks inputs,
                                                                HeaderList metadata) const;

  // One PollRemoteCall exchange turned into a PollResult (poll_count 0).
  asio::awaitable<Result<PollResult>> poll_once(std::string call_id, std::string cursor) const;
  // poll_once, then, for a pending or running answer without chunks, the
  // backoff wait for `poll_count` and poll_count + 1; otherwise 0.
  asio::awaitable<Result<PollResult>> poll_next_result(std::string call_id, std::string cursor,
                                                       uint64_t poll_count) const;
  // poll_next_result with any error folded into a failed PollResult that
  // keeps the given cursor and count and carries the error's text.
  asio::awaitable<PollResult> poll_next(std::string call_id, std::string cursor,
                                        uint64_t poll_count) const;

  // Polls until the call completes and returns all its chunks; a failed or
  // expired call gives kRemoteCallFailed.
  asio::awaitable<Result<Chunks>> get_result_chunks(std::string call_id) const;

  asio::awaitable<Result<uint64_t>> purge_function(std::string name) const;
  asio::awaitable<Result<PurgeCounts>> purge_all() const;

  // The metadata of one request: defaults, working token, then `per_call`.
  Result<MetadataMap> apply_request_metadata(const HeaderList& per_call) const;

  const PollBackoff& poll_backoff() const;

  // Cancels calls in flight, stops the refresh task and the transport's
  // thread. Later calls fail at once. Idempotent; the destructor calls it.
  void shutdown();

 private:
  struct Impl;
  explicit RemoteCallClient(std::unique_ptr<Impl> impl);

  template <typename T>
  asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> exchange) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_CLIENT_H_
