#include "zorbe/remote_call/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "service_auth_runtime.h"
#include "zorbe/platform/grpc/call.h"
#include "zorbe/platform/grpc/channel.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/try.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/runtime/v1/runtime.pb.h"

namespace zorbe::remote_call {

namespace rpc = ::zorbe::runtime::v1;
using platform::StatusCode;
using platform::GrpcStatus;

struct RemoteCallClient::Impl {
  platform::GrpcCallLimits limits;
  MetadataMap metadata;
  PollBackoff poll_backoff;
  std::optional<Duration> timeout;
  platform::GrpcTransport transport;
  std::optional<ServiceAuthRuntime> service_auth;

  ~Impl() { shutdown(); }

  void shutdown() {
    if (service_auth) service_auth->refresh_task->stop();
    if (transport.queue) transport.queue->shutdown();
  }
};

namespace {

// The metadata as the transport sends it: keys it writes itself are dropped.
HeaderList to_wire(const MetadataMap& map) {
  HeaderList out;
  out.reserve(map.size());
  for (const auto& [key, value] : map.entries()) {
    if (!is_transport_reserved_key(key)) out.emplace_back(key, value);
  }
  return out;
}

platform::GrpcCallRequest make_call(std::string_view method, const MetadataMap& metadata,
                                    std::vector<platform::Bytes> messages,
                                    const platform::GrpcCallLimits& limits) {
  platform::GrpcCallRequest call;
  call.method = std::string(method);
  call.metadata = to_wire(metadata);
  call.messages = std::move(messages);
  call.limits = limits;
  return call;
}

// One request, one answer: the first response message is decoded as the
// answer, later ones are read and dropped.
template <typename Response>
asio::awaitable<Result<Response>> unary(platform::GrpcTransport transport,
                                        platform::GrpcCallRequest call) {
  std::optional<Response> answer;
  GrpcStatus status = co_await platform::grpc_call(
      std::move(transport), std::move(call),
      [&answer](const platform::GrpcMessage& message, const HeaderList& headers) -> std::optional<GrpcStatus> {
        if (answer) return std::nullopt;
        auto decoded = protos::decode<Response>(message.bytes());
        if (!decoded) return GrpcStatus{StatusCode::kInternal, decoded.error().to_string(), {}, headers};
        answer = std::move(*decoded);
        return std::nullopt;
      });
  if (!status.ok()) co_return std::unexpected(RemoteCallError::from(std::move(status)));
  if (!answer) {
    co_return std::unexpected(RemoteCallError::from(
        GrpcStatus{StatusCode::kInternal, "Missing response message.", {}, std::move(status.metadata)}));
  }
  co_return std::move(*answer);
}

// Where the payload starts when `message` is a CallFunctionResponse written
// as its one field (key, length, bytes), as servers write it; otherwise
// nothing, and the decoder reads the message. The payload is then copied
// once, straight from the transport's buffers into its chunk (ChunkCopies).
std::optional<size_t> sole_feather_stream(const platform::GrpcMessage& message) {
  constexpr unsigned char kKey = 0x0a;  // field 1, length-delimited
  // The key and a length of up to five bytes (2^35 - 1, beyond any message
  // the transport carries); a longer length is left to the decoder.
  std::array<char, 6> head{};
  const size_t have = std::min(head.size(), message.size());
  message.copy_to(0, {head.data(), have});
  if (have < 2 || static_cast<unsigned char>(head[0]) != kKey) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = 1; i < have; ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    length |= static_cast<uint64_t>(byte & 0x7f) << (7 * (i - 1));
    if ((byte & 0x80) == 0) {
      if (length != message.size() - (i + 1)) return std::nullopt;
      return i + 1;
    }
  }
  return std::nullopt;
}

// The chunks of a streamed call, in arrival order. A large payload is
// copied into its chunk on the blocking pool while the call reads on: the
// first write to a fresh chunk takes a page fault per page, which costs more
// than the copy and the reading together, and other threads take those
// faults in parallel. At most kCopiesInFlight copies run at once, so the
// transport buffers held for them stay bounded; a payload that finds them
// all busy, or a small one, is copied on the spot. Each chunk is allocated
// here, on the reading thread, when its message arrives: the order of the
// result does not depend on when copies end. The held buffers go back to
// the transport on the reading thread too, which allocated them, once their
// copy is seen done: freed elsewhere they would land in another thread's
// malloc arena.
class ChunkCopies {
 public:
  static constexpr size_t kCopyAwayBytes = 256 * 1024;
  static constexpr size_t kCopiesInFlight = 4;

  // Appends the bytes of `message` from `offset` on as the next chunk.
  void add(const platform::GrpcMessage& message, size_t offset) {
    release_copied();
    const size_t n = message.size() - offset;
    platform::Runtime* runtime = platform::Runtime::current();
    if (n < kCopyAwayBytes || runtime == nullptr || running_->load(std::memory_order_relaxed) >= kCopiesInFlight) {
      std::string chunk;
      chunk.resize_and_overwrite(n, [&](char* out, size_t size) {
        message.copy_to(offset, {out, size});
        return size;
      });
      chunks_.push_back(std::move(chunk));
      return;
    }
    auto copy = std::make_shared<Copy>(message.hold(), offset);
    copy->chunk.resize_and_overwrite(n, [](char*, size_t size) { return size; });  // written by the copy
    running_->fetch_add(1, std::memory_order_relaxed);
    auto done = runtime->spawn_blocking([copy, running = running_] {
      copy->run();
      running->fetch_sub(1, std::memory_order_relaxed);
    });
    pending_.push_back(Pending{chunks_.size(), copy, std::move(done)});
    chunks_.emplace_back();
  }

  void add(std::string chunk) { chunks_.push_back(std::move(chunk)); }

  // Waits for the copies still running; then every chunk is complete.
  asio::awaitable<Chunks> finish() {
    for (auto& pending : pending_) {
      // A job the pool dropped unrun (it is shutting down) is done here.
      if (!co_await std::move(pending.done)) pending.copy->run();
      pending.copy->message = {};
      chunks_[pending.index] = std::move(pending.copy->chunk);
    }
    pending_.clear();
    co_return std::move(chunks_);
  }

 private:
  // One copy, shared with its job: a call that ends before the job does
  // leaves it writing into memory it still owns.
  struct Copy {
    Copy(platform::GrpcHeldMessage held, size_t from) : message(std::move(held)), offset(from) {}
    void run() {
      message.copy_to(offset, chunk);
      copied.store(true, std::memory_order_release);
    }
    platform::GrpcHeldMessage message;
    size_t offset;
    std::string chunk;
    std::atomic<bool> copied{false};
  };
  struct Pending {
    size_t index;
    std::shared_ptr<Copy> copy;
    asio::awaitable<std::expected<void, platform::PlatformError>> done;
  };

  // Gives the buffers of every finished copy back to the transport.
  void release_copied() {
    for (size_t i = first_held_; i < pending_.size(); ++i) {
      Copy& copy = *pending_[i].copy;
      if (copy.message.size() > 0 && copy.copied.load(std::memory_order_acquire)) copy.message = {};
    }
    while (first_held_ < pending_.size() && pending_[first_held_].copy->message.size() == 0) ++first_held_;
  }

  Chunks chunks_;
  std::vector<Pending> pending_;
  size_t first_held_ = 0;  // pending_ before it hold no buffers
  std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
};

asio::awaitable<Result<Chunks>> streaming(platform::GrpcTransport transport,
                                          platform::GrpcCallRequest call) {
  ChunkCopies chunks;
  GrpcStatus status = co_await platform::grpc_call(
      std::move(transport), std::move(call),
      [&chunks](const platform::GrpcMessage& message, const HeaderList& headers) -> std::optional<GrpcStatus> {
        if (auto offset = sole_feather_stream(message)) {
          chunks.add(message, *offset);
          return std::nullopt;
        }
        auto decoded = protos::decode<rpc::CallFunctionResponse>(message.bytes());
        if (!decoded) return GrpcStatus{StatusCode::kInternal, decoded.error().to_string(), {}, headers};
        chunks.add(std::move(*decoded->mutable_feather_stream()));
        return std::nullopt;
      });
  Chunks received = co_await chunks.finish();
  if (!status.ok()) co_return std::unexpected(RemoteCallError::from(std::move(status)));
  co_return received;
}

PollResult to_poll_result(rpc::PollRemoteCallResponse response) {
  PollResult result;
  result.status = RemoteCallStatus::from_wire(static_cast<int32_t>(response.status()));
  result.chunks.reserve(static_cast<size_t>(response.results_size()));
  for (auto& chunk : *response.mutable_results()) {
    result.chunks.push_back(std::move(*chunk.mutable_feather_stream()));
  }
  result.cursor = std::move(*response.mutable_cursor());
  if (response.errors_size() > 0) result.error_message = response.errors(0).message();
  return result;
}

bool waiting(const RemoteCallStatus& status) {
  return status.kind() == RemoteCallStatus::Kind::kPending ||
         status.kind() == RemoteCallStatus::Kind::kRunning;
}

}  // namespace

RemoteCallClient::RemoteCallClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteCallClient::RemoteCallClient(RemoteCallClient&&) noexcept = default;
RemoteCallClient& RemoteCallClient::operator=(RemoteCallClient&&) noexcept = default;
RemoteCallClient::~RemoteCallClient() = default;

const PollBackoff& RemoteCallClient::poll_backoff() const { return impl_->poll_backoff; }

void RemoteCallClient::shutdown() {
  if (impl_) impl_->shutdown();
}

asio::awaitable<Result<RemoteCallClient>> RemoteCallClient::connect(RemoteCallClientConfig config) {
  std::string endpoint = config.normalized_endpoint();
  auto uri = platform::parse_endpoint_uri(endpoint);
  if (!uri) {
    co_return std::unexpected(
        RemoteCallError::invalid_endpoint(std::move(endpoint), RemoteCallError::kInvalidUri));
  }

  TlsChoice tls = choose_tls(endpoint, config.use_tls);
  platform::GrpcChannelSettings settings;
  settings.tls = tls.connect_with_tls;
  settings.target = uri->target(tls.connect_with_tls ? 443 : 80);
  if (tls.prepare_tls || tls.connect_with_tls) {
    auto roots = platform::read_trust_roots();
    if (!roots) {
      co_return std::unexpected(
          RemoteCallError::transport(RemoteCallError::kTransportError, std::move(roots.error())));
    }
    if (tls.connect_with_tls) settings.trust_roots = std::move(*roots);
  }

  auto impl = std::make_unique<Impl>();
  impl->limits.max_decoding_message_size = config.max_decoding_message_size;
  impl->limits.max_encoding_message_size = config.max_encoding_message_size;
  impl->poll_backoff = PollBackoff{config.poll_backoff_multiplier, config.initial_poll_delay,
                                   config.max_poll_delay};
  impl->timeout = config.timeout;
  impl->transport.queue = platform::GrpcCompletionQueue::create();

  // Nothing reaches the remote-call endpoint before authentication is set up.
  if (config.service_auth) {
    ZORBE_CO_TRY(auth, co_await service_auth_runtime(std::move(*config.service_auth), impl->transport.queue));
    impl->service_auth = std::move(*auth);
  }

  impl->transport.channel = platform::make_grpc_channel(settings);
  if (!co_await platform::grpc_connect(impl->transport)) {
    co_return std::unexpected(RemoteCallError::transport(RemoteCallError::kTransportError));
  }

  ZORBE_CO_TRY(metadata, metadata_map(config.metadata));
  impl->metadata = std::move(*metadata);
  co_return RemoteCallClient(std::move(impl));
}

Result<MetadataMap> RemoteCallClient::apply_request_metadata(const HeaderList& per_call) const {
  MetadataMap map = impl_->metadata;
  if (impl_->service_auth) {
    service_auth::HeaderList entries;
    if (auto refused = impl_->service_auth->interceptor.call(entries); !refused) {
      return std::unexpected(RemoteCallError::from(std::move(refused.error())));
    }
    for (std::string_view key : {std::string_view("authorization"), service_auth::kServerHeader}) {
      for (auto& [k, v] : entries) {
        if (k == key) map.set(k, v);
      }
    }
  }
  for (const auto& [key, value] : per_call) {
    ZORBE_TRY(inserted, insert_metadata(map, key, value));
  }
  return map;
}

template <typename T>
asio::awaitable<Result<T>> RemoteCallClient::with_timeout(asio::awaitable<Result<T>> exchange) const {
  if (!impl_->timeout) co_return co_await std::move(exchange);
  Duration limit = *impl_->timeout;
  auto outcome = co_await platform::timeout(limit, std::move(exchange));
  if (!outcome) co_return std::unexpected(RemoteCallError::timeout(limit));
  co_return std::move(*outcome);
}

asio::awaitable<Result<std::string>> RemoteCallClient::enqueue(std::string name,
                                                               std::string input) const {
  co_return co_await enqueue_with_metadata(std::move(name), std::move(input), {});
}

asio::awaitable<Result<std::string>> RemoteCallClient::enqueue_with_metadata(
    std::string name, std::string input, HeaderList metadata) const {
  rpc::EnqueueRemoteCallRequest request;
  request.set_function_name(std::move(name));
  request.mutable_input()->set_input_ipc(std::move(input));
  ZORBE_CO_TRY(composed, apply_request_metadata(metadata));
  auto call = make_call(protos::kEnqueueRemoteCallPath, *composed, {protos::encode(request)},
                        impl_->limits);
  request.Clear();
  ZORBE_CO_TRY(answer,
      co_await with_timeout(unary<rpc::EnqueueRemoteCallResponse>(impl_->transport, std::move(call))));
  co_return std::move(*answer->mutable_call_id());
}

asio::awaitable<Result<Chunks>> RemoteCallClient::call_ipc(std::string name, std::string input) const {
  Chunks inputs;
  inputs.push_back(std::move(input));
  co_return co_await call_ipc_chunks_with_metadata(std::move(name), std::move(inputs), {});
}

asio::awaitable<Result<Chunks>> RemoteCallClient::call_ipc_with_metadata(std::string name,
                                                                         std::string input,
                                                                         HeaderList metadata) const {
  Chunks inputs;
  inputs.push_back(std::move(input));
  co_return co_await call_ipc_chunks_with_metadata(std::move(name), std::move(inputs),
                                                   std::move(metadata));
}

asio::awaitable<Result<Chunks>> RemoteCallClient::call_ipc_chunks(std::string name, Chunks inputs) const {
  co_return co_await call_ipc_chunks_with_metadata(std::move(name), std::move(inputs), {});
}

asio::awaitable<Result<Chunks>> RemoteCallClient::call_ipc_chunks_with_metadata(
    std::string name, Chunks inputs, HeaderList metadata) const {
  std::vector<platform::Bytes> messages;
  messages.reserve(inputs.size());
  for (auto& chunk : inputs) {
    rpc::CallFunctionRequest request;
    request.set_function_name(name);
    request.set_input_ipc(std::move(chunk));
    messages.push_back(protos::encode(request));
  }
  inputs.clear();
  ZORBE_CO_TRY(composed, apply_request_metadata(metadata));
  auto call = make_call(protos::kCallFunctionPath, *composed, std::move(messages), impl_->limits);
  co_return co_await with_timeout(streaming(impl_->transport, std::move(call)));
}

asio::awaitable<Result<PollResult>> RemoteCallClient::poll_once(std::string call_id,
                                                                std::string cursor) const {
  rpc::PollRemoteCallRequest request;
  request.set_call_id(std::move(call_id));
  request.set_cursor(std::move(cursor));
  ZORBE_CO_TRY(composed, apply_request_metadata({}));
  auto call = make_call(protos::kPollRemoteCallPath, *composed, {protos::encode(request)},
                        impl_->limits);
  ZORBE_CO_TRY(answer,
      co_await with_timeout(unary<rpc::PollRemoteCallResponse>(impl_->transport, std::move(call))));
  co_return to_poll_result(std::move(*answer));
}

asio::awaitable<Result<PollResult>> RemoteCallClient::poll_next_result(std::string call_id,
                                                                       std::string cursor,
                                                                       uint64_t poll_count) const {
  auto result = co_await poll_once(std::move(call_id), std::move(cursor));
  if (!result) co_return result;
  if (waiting(result->status) && result->chunks.empty()) {
    co_await platform::sleep(impl_->poll_backoff.delay_for(poll_count));
    result->poll_count = poll_count + 1;  // wraps to 0 after 2^64 - 1
  } else {
    result->poll_count = 0;
  }
  co_return result;
}

asio::awaitable<PollResult> RemoteCallClient::poll_next(std::string call_id, std::string cursor,
                                                        uint64_t poll_count) const {
  auto result = co_await poll_next_result(std::move(call_id), cursor, poll_count);
  if (result) co_return std::move(*result);
  PollResult failed;
  failed.status = RemoteCallStatus::failed();
  failed.cursor = std::move(cursor);
  failed.error_message = result.error().to_string();
  failed.poll_count = poll_count;
  co_return failed;
}

asio::awaitable<Result<Chunks>> RemoteCallClient::get_result_chunks(std::string call_id) const {
  Chunks collected;
  std::string cursor;
  uint64_t poll_count = 0;
  // Answers without a usable status come back at once from the poll; they
  // are paced here with the same backoff so the loop never spins.
  uint64_t unclear = 0;
  for (;;) {
    ZORBE_CO_TRY(result, co_await poll_next_result(call_id, std::move(cursor), poll_count));
    cursor = std::move(result->cursor);
    poll_count = result->poll_count;
    for (auto& chunk : result->chunks) collected.push_back(std::move(chunk));
    switch (result->status.kind()) {
      case RemoteCallStatus::Kind::kCompleted:
        co_return collected;
      case RemoteCallStatus::Kind::kFailed:
        co_return std::unexpected(RemoteCallError::remote_call_failed(
            result->error_message ? std::move(*result->error_message) : "Remote call failed"));
      case RemoteCallStatus::Kind::kExpired:
        co_return std::unexpected(
            RemoteCallError::remote_call_failed("Remote call results have expired"));
      case RemoteCallStatus::Kind::kUnspecified:
      case RemoteCallStatus::Kind::kUnknown:
        co_await platform::sleep(impl_->poll_backoff.delay_for(unclear));
        ++unclear;
        break;
      case RemoteCallStatus::Kind::kPending:
      case RemoteCallStatus::Kind::kRunning:
        unclear = 0;
        break;
    }
  }
}

asio::awaitable<Result<uint64_t>> RemoteCallClient::purge_function(std::string name) const {
  rpc::PurgeQueueRequest request;
  request.set_function_name(name);
  ZORBE_CO_TRY(composed, apply_request_metadata({}));
  auto call = make_call(protos::kPurgeQueuePath, *composed, {protos::encode(request)}, impl_->limits);
  ZORBE_CO_TRY(answer, co_await unary<rpc::PurgeQueueResponse>(impl_->transport, std::move(call)));
  const auto& counts = answer->items_removed_by_function();
  auto found = counts.find(name);
  co_return found == counts.end() ? uint64_t{0} : found->second;
}

asio::awaitable<Result<PurgeCounts>> RemoteCallClient::purge_all() const {
  rpc::PurgeQueueRequest request;
  request.set_all(true);
  ZORBE_CO_TRY(composed, apply_request_metadata({}));
  auto call = make_call(protos::kPurgeQueuePath, *composed, {protos::encode(request)}, impl_->limits);
  ZORBE_CO_TRY(answer, co_await unary<rpc::PurgeQueueResponse>(impl_->transport, std::move(call)));
  PurgeCounts counts;
  for (const auto& [name, count] : answer->items_removed_by_function()) counts.emplace(name, count);
  co_return counts;
}

}  // namespace zorbe::remote_call
