// The generic Connect call path that every service operation of
// VolumeClient uses:
//
//   rpc<Response>(channel, method, request)
//     encodes the request once, runs Session::refresh, then connect_unary,
//     and decodes a 2xx body as Response. A delivery failure that survives
//     all attempts is rewritten by rpc_transport_error.
//   connect_unary(channel, url, body)
//     up to kRpcMaxAttempts attempts; `unavailable` answers and delivery
//     failures of attempts 1 and 2 wait 1000 ms, then 2000 ms, and retry.
//   connect_unary_once(channel, url, body)
//     one attempt: fresh session headers, one send, and on
//     `unauthenticated` one immediate resend when the session replaced the
//     rejected token.
//   rpc_with_volume<Response>(channel, method, request, volume_of, retry_by_name)
//     rpc, plus the stale-id recovery of the volume-id cache (client.h).
//
// Every function takes the client's Channel (channel.h), never the client
// itself: this layer knows nothing of the facade above it.
//
// Thread safety: every function only reads the channel and may run on any
// thread.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_RPC_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_RPC_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "transport/errors.h"
#include "transport/log_target.h"
#include "zorbe/platform/log.h"
#include "zorbe/platform/try.h"
#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "transport/channel.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

inline constexpr std::uint64_t kRpcMaxAttempts = 3;

// The wait after attempt `attempt` (1-based) of a Connect call:
// min(1000 << min(attempt - 1, 5), 30000) ms.
Duration rpc_retry_delay(std::uint64_t attempt);

// The retry rule of connect_unary after attempt `attempt` (1-based): an
// `unavailable` answer or a delivery failure before the last attempt waits
// rpc_retry_delay(attempt); anything else is handed back as it is.
VolumeRetryDecision rpc_retry_decision(std::uint64_t attempt, const VolumeResult<SharedBytes>& outcome);

// A kTransport error that survived every attempt, rewritten with the method
// name and request size; other kinds unchanged.
VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                      VolumeClientError error);

// "{base_url without trailing '/'}/zorbe.volume.v2.VolumeService/{method}".
std::string rpc_url(std::string_view base_url, std::string_view method);

// The `volume` field of a request, or null when it has none: the usual
// `volume_of` of rpc_with_volume.
template <class Request>
v2::VolumeRef* request_volume(Request& request) {
  return request.has_volume() ? request.mutable_volume() : nullptr;
}

// The body decoded as the expected response message, or kDecode with the
// codec's description.
template <class Message>
VolumeResult<Message> decode_response(const Bytes& body) {
  auto decoded = protos::decode<Message>(platform::as_text(body));
  if (!decoded) return std::unexpected(VolumeClientError::decode(decoded.error().to_string()));
  return std::move(*decoded);
}

// Steps of rpc after encoding: session refresh, the attempts, the log
// lines and the rewrite of a final delivery failure. Yields the 2xx body.
asio::awaitable<VolumeResult<SharedBytes>> rpc_bytes(const Channel& channel, std::string_view method,
                                                     SharedBytes body);

asio::awaitable<VolumeResult<SharedBytes>> connect_unary(const Channel& channel, std::string url,
                                                         SharedBytes body);
asio::awaitable<VolumeResult<SharedBytes>> connect_unary_once(const Channel& channel, const std::string& url,
                                                              const SharedBytes& body);

// The request's wire form; a failure to allocate it is an error, not an
// exception.
template <class Request>
VolumeResult<SharedBytes> encode_request(const Request& request) {
  try {
    return platform::share_bytes(protos::encode(request));
  } catch (...) {
    return std::unexpected(error_from_exception(std::current_exception()));
  }
}

// rpc of a request already encoded.
template <class Response>
asio::awaitable<VolumeResult<Response>> rpc_encoded(const Channel& channel, std::string_view method,
                                                    SharedBytes body) {
  try {
    ZORBE_CO_TRY(answer, co_await rpc_bytes(channel, method, std::move(body)));
    co_return decode_response<Response>(**answer);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
    co_return std::unexpected(error_from_exception(std::current_exception()));
  }
}

template <class Response, class Request>
asio::awaitable<VolumeResult<Response>> rpc(const Channel& channel, std::string_view method, Request request) {
  ZORBE_CO_TRY(body, encode_request(request));
  co_return co_await rpc_encoded<Response>(channel, method, std::move(*body));
}

// One send of an encoded request that addresses `volume` (null: none).
// When the volume carried an id and the answer is `not_found`, the id is
// evicted. `volume` is read before the first suspension only.
template <class Response>
asio::awaitable<VolumeResult<Response>> rpc_once_with_volume(const Channel& channel, std::string_view method,
                                                             SharedBytes body, const v2::VolumeRef* volume) {
  std::optional<std::string> cached_name;
  if (volume != nullptr && !volume->volume_id().empty()) cached_name = volume->name();
  VolumeResult<Response> answer = co_await rpc_encoded<Response>(channel, method, std::move(body));
  if (!answer && cached_name && answer.error().is_rpc(StatusCode::kNotFound)) channel.volume_ids->evict(*cached_name);
  co_return answer;
}

// rpc for a request that addresses an existing volume. `volume_of(request)`
// gives a pointer to the request's VolumeRef, or null. When that ref
// carried a volume id and the answer is `not_found`, the id is evicted;
// with `retry_by_name` a warn line is logged and the request is sent
// once more with the id cleared, and that second outcome is returned.
template <class Response, class Request, class VolumeOf>
asio::awaitable<VolumeResult<Response>> rpc_with_volume(const Channel& channel, std::string_view method,
                                                        Request request, VolumeOf volume_of, bool retry_by_name) {
  const v2::VolumeRef* volume = volume_of(request);
  const bool had_id = volume != nullptr && !volume->volume_id().empty();
  ZORBE_CO_TRY(body, encode_request(request));
  VolumeResult<Response> first = co_await rpc_once_with_volume<Response>(channel, method, std::move(*body), volume);
  if (first || !had_id || !retry_by_name || !first.error().is_rpc(StatusCode::kNotFound)) co_return first;
  platform::log::warn(kLogTarget, "rpc {} not found with cached volume_id volume={}, retrying by name",
                      method, volume->name());
  if (v2::VolumeRef* ref = volume_of(request); ref != nullptr) ref->clear_volume_id();
  co_return co_await rpc<Response>(channel, method, std::move(request));
}

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_RPC_H_
