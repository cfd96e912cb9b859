#include "zorbe/platform/grpc/call.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zorbe::platform {
namespace {

// Owned by the call's coroutine and its pending operation's functions, so it
// is gone before the call's result is delivered and while the call still
// holds the transport: the context's destructor, inside gRPC, then never
// drops the channel's last reference (see tools/sanitizers/tsan.supp).
struct CallState {
  ::grpc::ClientContext context;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> stream;
  ::grpc::ByteBuffer buffer;
  ::grpc::Status status;
};

HeaderList collect(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& from) {
  HeaderList out;
  for (const auto& [key, value] : from) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

constexpr const char kCallCutOffByShutdown[] = "Cancelled: the transport shut down during the call";

std::string too_large(size_t found, size_t limit) {
  return "Error, message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

::grpc::ByteBuffer to_buffer(const Bytes& bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

// A request the transport must not carry is refused before anything starts.
std::optional<GrpcStatus> refuse_oversized(const GrpcCallRequest& request) {
  for (const auto& message : request.messages) {
    if (message.size() > UINT32_MAX) {
      return GrpcStatus{StatusCode::kResourceExhausted,
                        "Cannot return body with more than 4GB of data but got " +
                            std::to_string(message.size()) + " bytes",
                        {}, {}};
    }
    if (request.limits.max_encoding_message_size &&
        message.size() > *request.limits.max_encoding_message_size) {
      return GrpcStatus{StatusCode::kOutOfRange,
                        too_large(message.size(), *request.limits.max_encoding_message_size), {}, {}};
    }
  }
  return std::nullopt;
}

// Metadata, corked headers when messages follow, and the deadline.
void prepare_context(::grpc::ClientContext& context, const GrpcCallRequest& request) {
  for (const auto& [key, value] : request.metadata) context.AddMetadata(key, value);
  context.set_initial_metadata_corked(!request.messages.empty());
  if (request.time_limit) {
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::microseconds>(*request.time_limit));
  }
}

// A started call and where its events arrive: the caller loop's queue when
// the call is awaited on one, else the transport's.
struct ActiveCall {
  std::shared_ptr<CallState> state;
  GrpcCompletionQueue& queue;
  GrpcCallerLoop* caller;

  // One gRPC operation, awaited; cancelling the awaiting coroutine cancels
  // the call.
  auto op(std::function<void(void*)> start) {
    return queue.async_wait(
        caller, std::move(start), [state = state] { state->context.TryCancel(); }, asio::use_awaitable);
  }
};

// Sends the request messages and closes the request side; false when the
// transport refused (the status read later says why).
asio::awaitable<bool> send_requests(ActiveCall& call, std::vector<Bytes>& messages) {
  auto& stream = *call.state->stream;
  const size_t count = messages.size();
  if (count == 0) {
    if (!co_await call.op([&](void* tag) { stream.StartCall(tag); })) co_return false;
    co_return co_await call.op([&](void* tag) { stream.WritesDone(tag); });
  }
  // The headers wait for the first message and the last message closes the
  // request side, so a single request goes out as one operation. A corked
  // start completes no event of its own.
  stream.StartCall(nullptr);
  for (size_t i = 0; i < count; ++i) {
    ::grpc::ByteBuffer buffer = to_buffer(messages[i]);
    messages[i].clear();
    messages[i].shrink_to_fit();
    // Two statements, not one conditional expression: g++ has evaluated
    // both co_await operands of a conditional.
    bool ok;
    if (i + 1 < count) {
      ok = co_await call.op([&](void* tag) { stream.Write(buffer, tag); });
    } else {
      ok = co_await call.op([&](void* tag) { stream.WriteLast(buffer, ::grpc::WriteOptions(), tag); });
    }
    if (!ok) co_return false;
  }
  co_return true;
}

// Hands every response message to the sink until the stream ends; a status
// made here (a message above the limit, the sink's own) ends the reading.
asio::awaitable<std::optional<GrpcStatus>> read_responses(ActiveCall& call, size_t max_decoding,
                                                          GrpcMessageSink& sink) {
  auto& state = *call.state;
  HeaderList headers;
  bool have_headers = false;
  std::vector<::grpc::Slice> slices;
  std::vector<GrpcMessage::Run> runs;
  std::string scratch;  // reused by every message that a sink wants in one run
  for (;;) {
    if (!co_await call.op([&](void* tag) { state.stream->Read(&state.buffer, tag); })) co_return std::nullopt;
    if (!have_headers) {
      headers = collect(state.context.GetServerInitialMetadata());
      have_headers = true;
    }
    size_t length = state.buffer.Length();
    if (length > max_decoding) co_return GrpcStatus{StatusCode::kOutOfRange, too_large(length, max_decoding), {}, headers};
    slices.clear();
    runs.clear();
    size_t size = 0;
    if (length > 0 && state.buffer.Dump(&slices).ok()) {
      for (const auto& slice : slices) {
        runs.push_back({reinterpret_cast<const char*>(slice.begin()), slice.size()});
        size += slice.size();
      }
    }
    std::optional<GrpcStatus> local = sink(GrpcMessage(runs, size, scratch, slices), headers);
    // The message's memory goes back to the transport before the next read,
    // unless the sink holds it.
    slices.clear();
    state.buffer.Clear();
    if (local) co_return local;
  }
}

// The transport's final status with the response headers, and the trailers
// too when it is not OK.
GrpcStatus final_status(CallState& state) {
  GrpcStatus status;
  status.code = status_code_from_int(static_cast<int>(state.status.error_code()));
  status.message = state.status.error_message();
  status.details = state.status.error_details();
  status.metadata = collect(state.context.GetServerInitialMetadata());
  if (!status.ok()) {
    for (auto& entry : collect(state.context.GetServerTrailingMetadata())) {
      if (entry.first == "grpc-status-details-bin") continue;
      status.metadata.push_back(std::move(entry));
    }
  }
  return status;
}

// Copies out.size() bytes at `offset` out of consecutive pieces, each read
// as (data, size) by `view`.
template <class Pieces, class View>
void copy_pieces(const Pieces& pieces, View view, size_t offset, std::span<char> out) {
  char* to = out.data();
  size_t left = out.size();
  for (const auto& piece : pieces) {
    if (left == 0) break;
    auto [data, size] = view(piece);
    if (offset >= size) {
      offset -= size;
      continue;
    }
    size_t n = std::min(size - offset, left);
    std::memcpy(to, data + offset, n);
    to += n;
    left -= n;
    offset = 0;
  }
}

std::pair<const char*, size_t> view_run(const GrpcMessage::Run& run) { return {run.data, run.size}; }

std::pair<const char*, size_t> view_slice(const ::grpc::Slice& slice) {
  return {reinterpret_cast<const char*>(slice.begin()), slice.size()};
}

}  // namespace

void GrpcMessage::copy_to(size_t offset, std::span<char> out) const {
  copy_pieces(runs_, view_run, offset, out);
}

void GrpcHeldMessage::copy_to(size_t offset, std::span<char> out) const {
  copy_pieces(slices_, view_slice, offset, out);
}

GrpcHeldMessage GrpcMessage::hold() const {
  std::vector<::grpc::Slice> kept;
  if (!slices_.empty()) {
    kept.assign(slices_.begin(), slices_.end());  // each copy takes a reference
  } else {
    for (const Run& run : runs_) kept.emplace_back(run.data, run.size);
  }
  return GrpcHeldMessage(std::move(kept), size_);
}

std::string_view GrpcMessage::bytes() const {
  if (runs_.size() == 1) return {runs_[0].data, runs_[0].size};
  if (!joined_) {
    // The scratch buffer's memory is reused from message to message: fresh
    // pages for every large message cost more than the copy.
    scratch_.resize_and_overwrite(size_, [this](char* out, size_t n) {
      copy_to(0, {out, n});
      return n;
    });
    joined_ = true;
  }
  return scratch_;
}

static asio::awaitable<GrpcStatus> run_call(GrpcTransport transport, GrpcCallRequest request,
                                            GrpcMessageSink sink) {
  if (auto refused = refuse_oversized(request)) co_return std::move(*refused);

  auto& queue = *transport.queue;
  auto state = std::make_shared<CallState>();
  prepare_context(state->context, request);
  if (!queue.track(&state->context)) {
    co_return GrpcStatus{StatusCode::kUnknown, "Service was not ready: transport error", {}, {}};
  }
  struct Untrack {
    GrpcCompletionQueue& queue;
    ::grpc::ClientContext* context;
    ~Untrack() { queue.untrack(context); }
  } untrack{queue, &state->context};

  // A call made on a GrpcCallerLoop delivers its events to that loop's
  // queue: the waiting thread polls for them itself.
  GrpcCallerLoop* caller = GrpcCallerLoop::of(co_await asio::this_coro::executor);
  struct CallerCall {
    GrpcCompletionQueue* queue;
    ~CallerCall() {
      if (queue) queue->caller_call_finished();
    }
  } caller_call{caller ? &queue : nullptr};
  if (caller) queue.caller_call_started();
  ::grpc::GenericStub stub(transport.channel);
  state->stream =
      stub.PrepareCall(&state->context, request.method, caller ? caller->queue() : queue.queue());
  ActiveCall call{state, queue, caller};

  // Reading goes on even when sending failed: the server's status explains why.
  co_await send_requests(call, request.messages);
  std::optional<GrpcStatus> local = co_await read_responses(
      call, request.limits.max_decoding_message_size.value_or(kDefaultMaxDecodingMessageSize), sink);
  if (local) state->context.TryCancel();
  // A queue that has shut down refuses the operation without starting it:
  // the context then holds no final status (an unset one reads as OK) and,
  // when no read was started either, no response headers to look at.
  bool finish_started = false;
  co_await call.op([&](void* tag) {
    finish_started = true;
    state->stream->Finish(&state->status, tag);
  });
  if (local) co_return std::move(*local);
  if (!finish_started) co_return GrpcStatus{StatusCode::kCancelled, kCallCutOffByShutdown, {}, {}};
  co_return final_status(*state);
}

asio::awaitable<GrpcStatus> grpc_call(GrpcTransport transport, GrpcCallRequest request,
                                      GrpcMessageSink sink) {
  // A cancelled call still runs to its end (the transport answers Cancelled
  // at once) so that no gRPC operation is left pending; the caller's own
  // reaction to cancellation is restored afterwards.
  bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  GrpcStatus status = co_await run_call(std::move(transport), std::move(request), std::move(sink));
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return status;
}

asio::awaitable<bool> grpc_connect(GrpcTransport transport) {
  auto& queue = *transport.queue;
  auto channel = transport.channel;
  auto state = channel->GetState(/*try_to_connect=*/true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) co_return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) co_return false;
    if (queue.closed()) co_return false;
    // Short slices so that a queue shut down meanwhile is noticed soon.
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
    co_await queue.async_wait(
        [&](void* tag) { channel->NotifyOnStateChange(state, deadline, queue.queue(), tag); }, {},
        asio::use_awaitable);
    state = channel->GetState(false);
  }
}

}  // namespace zorbe::platform
