// One gRPC call over a channel, as an Asio coroutine: the request messages
// (already encoded) are sent, the request side is closed, and every response
// message is handed to a sink; the result is the final status.
//
// Messages travel as raw bytes (generic stub); the transport's own size
// limits are off, and this layer applies the caller's: a request above
// max_encoding (or above 4 GiB) is refused before anything is sent, a response
// message above max_decoding (4 MiB when unset) ends the call with OutOfRange.
// A status produced here while reading carries the response headers; so does
// the final status (with the trailers when it is not OK).
//
// Cancelling the awaiting coroutine (Asio per-operation cancellation, such as
// a timeout) cancels the call; the coroutine then finishes with the
// transport's Cancelled status. A call cut off by its queue's shutdown ends
// with Cancelled "Cancelled: the transport shut down during the call".
// Nothing of a call outlives its coroutine.
//
// A call awaited on a GrpcCallerLoop has its events delivered to that loop's
// queue, polled by the waiting thread; any other call uses the transport's
// queue, whose shutdown cancels calls of both kinds.
//
// Any number of calls may run at once over one channel and queue.
#ifndef ZORBE_PLATFORM_GRPC_CALL_H_
#define ZORBE_PLATFORM_GRPC_CALL_H_

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/grpc/completion_queue.h"
#include "zorbe/platform/grpc/status.h"

namespace zorbe::platform {

inline constexpr size_t kDefaultMaxDecodingMessageSize = 4 * 1024 * 1024;

struct GrpcCallLimits {
  std::optional<size_t> max_decoding_message_size;  // unset: 4 MiB
  std::optional<size_t> max_encoding_message_size;  // unset: no limit
};

// Where one call goes: the queue serving it and the channel carrying it.
struct GrpcTransport {
  std::shared_ptr<GrpcCompletionQueue> queue;
  std::shared_ptr<::grpc::Channel> channel;
};

struct GrpcCallRequest {
  std::string method;                       // "/package.Service/Method"
  HeaderList metadata;                      // valid lower-case keys, printable values
  std::vector<Bytes> messages;              // encoded request messages, in order
  GrpcCallLimits limits;
  std::optional<std::chrono::nanoseconds> time_limit;  // transport deadline, if any
};

// A response message kept past the sink's call: it holds references to the
// transport's buffers, copying nothing, so the bytes stay valid as long as
// it lives. Immutable; any thread may copy from it.
class GrpcHeldMessage {
 public:
  GrpcHeldMessage() = default;

  size_t size() const { return size_; }

  // Copies the `out.size()` bytes at `offset` into `out`; the range must lie
  // within the message.
  void copy_to(size_t offset, std::span<char> out) const;

 private:
  friend class GrpcMessage;
  GrpcHeldMessage(std::vector<::grpc::Slice> slices, size_t size) : slices_(std::move(slices)), size_(size) {}

  std::vector<::grpc::Slice> slices_;
  size_t size_ = 0;
};

// One response message as the transport received it: its bytes usually lie
// in several runs (one per read from the socket). A sink that only needs a
// part of a large message copies that part out with copy_to(), once; one
// that wants the whole message in one run asks for bytes(), which copies it
// into a buffer of the call unless it arrived in one run; one that copies
// later, or on another thread, takes hold() of it. Valid only during the
// sink's call.
class GrpcMessage {
 public:
  struct Run {
    const char* data;
    size_t size;
  };

  // `slices`, when given, are the transport's buffers behind `runs`, which
  // hold() then shares; without them hold() copies the runs.
  GrpcMessage(std::span<const Run> runs, size_t size, std::string& scratch,
              std::span<const ::grpc::Slice> slices = {})
      : runs_(runs), size_(size), scratch_(scratch), slices_(slices) {}

  size_t size() const { return size_; }

  // Copies the `out.size()` bytes at `offset` into `out`; the range must lie
  // within the message.
  void copy_to(size_t offset, std::span<char> out) const;

  // The whole message as one run.
  std::string_view bytes() const;
  // So that a sink may take the message as a std::string_view.
  operator std::string_view() const { return bytes(); }

  // The message, kept beyond this call.
  GrpcHeldMessage hold() const;

 private:
  std::span<const Run> runs_;
  size_t size_;
  std::string& scratch_;
  std::span<const ::grpc::Slice> slices_;
  mutable bool joined_ = false;  // scratch_ holds this message
};

// Receives each response message in order with the response headers; returns
// a status to end the call with it (the call is then cancelled), or nothing
// to go on.
using GrpcMessageSink = std::function<std::optional<GrpcStatus>(const GrpcMessage& message,
                                                                const HeaderList& headers)>;

asio::awaitable<GrpcStatus> grpc_call(GrpcTransport transport, GrpcCallRequest request,
                                      GrpcMessageSink sink);

// Connects `channel` now and waits for the outcome of that one attempt: true
// when the connection is ready, false when it failed (no retry).
asio::awaitable<bool> grpc_connect(GrpcTransport transport);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_GRPC_CALL_H_
