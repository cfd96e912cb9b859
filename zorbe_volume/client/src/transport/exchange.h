// The exchanges of the volume client on its HttpTransport
// (zorbe/volume/transport.h).
//
// Each call makes exactly one HTTP exchange (redirects followed) and never
// retries: retries, backoff, throttling and token refresh belong to the
// callers (rpc.h, signed_request.h, the remote upload source). None adds a
// header of its own beyond what the HTTP client adds (host, accept,
// content-length) and what is said below; credentials are the callers'.
//
// Every status completes as a TransportResponse; only a request that could
// not be sent, or whose answer could not be read, fails, with a
// VolumeClientError::kTransport whose text never holds a URL's query
// string or a header value. `connect_exchange` is the exception: it turns
// a non-2xx answer into VolumeClientError::kRpc.
//
// Thread safety: every function takes the transport by const reference and
// may run concurrently from any thread.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_EXCHANGE_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_EXCHANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/headers.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/transport.h"

namespace zorbe::volume {

// The method of one exchange. Any value other than kGet and kPut sends POST.
enum class TransportMethod : std::uint8_t { kGet = 0, kPut = 1, kPost = 2 };

std::string_view method_name(TransportMethod method);

struct TransportResponse {
  std::uint16_t status = 0;
  // "retry-after" in whole seconds; none when absent or not a plain number
  // of seconds.
  std::optional<platform::Duration> retry_after;
  SharedBytes body;  // the whole body, or its first max_body_bytes; never null
  // The body went on past max_body_bytes; `content_length` is what the
  // answer announced, when it did.
  bool body_truncated = false;
  std::optional<std::uint64_t> content_length;
};

// One exchange, sent as it is given. With `max_body_bytes`, a longer body
// is cut there (see TransportResponse). `short_exchange`: small bodies both
// ways (platform::HttpRequest).
asio::awaitable<VolumeResult<TransportResponse>> exchange(const HttpTransport& transport, TransportMethod method,
                                                          std::string url, HeaderList headers, SharedBytes body,
                                                          std::optional<std::uint64_t> max_body_bytes = std::nullopt,
                                                          bool short_exchange = false);

// The same, as a short exchange; used by Connect calls and the who-am-i
// lookup.
asio::awaitable<VolumeResult<TransportResponse>> short_exchange(const HttpTransport& transport,
                                                                TransportMethod method, std::string url,
                                                                HeaderList headers, SharedBytes body);

// A Connect unary POST: ("content-type", "application/proto") and
// ("connect-protocol-version", "1") ahead of `headers`. The body of a 2xx
// answer, kRpc from parse_connect_error for any other status, or the
// exchange's kTransport error.
asio::awaitable<VolumeResult<SharedBytes>> connect_exchange(const HttpTransport& transport, std::string url,
                                                            HeaderList headers, SharedBytes body);

// One exchange under the signed-URL limiter, when one is set: a permit is
// held from before the request until its body has been read, and given
// back at once if the operation is abandoned.
asio::awaitable<VolumeResult<TransportResponse>> request_signed_url(
    const HttpTransport& transport, TransportMethod method, std::string url, HeaderList headers, SharedBytes body,
    std::optional<std::uint64_t> max_body_bytes = std::nullopt, bool short_exchange = false);

// PUT through request_signed_url with signed_upload_headers (wire.h)
// applied.
asio::awaitable<VolumeResult<TransportResponse>> upload_signed_url(const HttpTransport& transport, std::string url,
                                                                   HeaderList headers, SharedBytes body);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_EXCHANGE_H_
