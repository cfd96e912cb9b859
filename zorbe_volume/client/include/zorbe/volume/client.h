// VolumeClient: the asynchronous client of the volume service.
//
// This header holds the client's core state (base URL, session, transport)
// and the generic Connect call path that every service operation uses:
//
//   rpc<Response>(method, request)
//     encodes the request once, runs Session::refresh, then connect_unary,
//     and decodes a 2xx body as Response. A delivery failure that survives
//     all attempts is rewritten by rpc_transport_error.
//   connect_unary(url, body)
//     up to kRpcMaxAttempts attempts; `unavailable` answers and delivery
//     failures of attempts 1 and 2 wait 1000 ms, then 2000 ms, and retry.
//   connect_unary_once(url, body)
//     one attempt: fresh session headers, one send, and on
//     `unauthenticated` one immediate resend when the session replaced the
//     rejected token.
//
// Log lines go to target "zorbe_volume_client".
//
// Thread safety: all operations are const and may run concurrently from any
// number of threads; the session and transport synchronise themselves. The
// client must outlive the operations started on it.

#ifndef ZORBE_VOLUME_CLIENT_H_
#define ZORBE_VOLUME_CLIENT_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "zorbe/protos/codec.h"
#include "zorbe/protos/methods.h"
#include "zorbe/volume/concurrency.h"
#include "zorbe/volume/error.h"
#include "zorbe/volume/session.h"
#include "zorbe/volume/transport.h"

namespace zorbe::volume {

inline constexpr std::uint64_t kRpcMaxAttempts = 3;
inline constexpr std::string_view kLogTarget = "zorbe_volume_client";

// The wait after attempt `attempt` (1-based) of a Connect call:
// min(1000 << min(attempt - 1, 5), 30000) ms.
std::uint64_t rpc_retry_delay_ms(std::uint64_t attempt);

// A kTransport error that survived every attempt, rewritten with the method
// name and request size; other kinds unchanged.
VolumeClientError rpc_transport_error(std::string_view method, std::uint64_t request_bytes,
                                      VolumeClientError error);

// "{base_url without trailing '/'}/zorbe.volume.v2.VolumeService/{method}".
std::string rpc_url(std::string_view base_url, std::string_view method);

class VolumeClient {
 public:
  // A client on a new transport (new HTTP client, no signed-URL limit).
  VolumeClient(std::string base_url, BearerSession session);
  VolumeClient(std::string base_url, BearerSession session, HttpTransport transport);

  const std::string& base_url() const { return base_url_; }
  const BearerSession& session() const { return session_; }
  const HttpTransport& transport() const { return transport_; }

  template <class Response, class Request>
  asio::awaitable<VolumeResult<Response>> rpc(std::string_view method, Request request) const {
    try {
      SharedBytes body = platform::share_bytes(std::string_view(protos::encode(request)));
      VolumeResult<SharedBytes> answer = co_await rpc_bytes(method, std::move(body));
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      co_return decode_response<Response>(**answer);
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      co_return std::unexpected(error_from_exception(std::current_exception()));
    }
  }

  // Steps of rpc after encoding: session refresh, the attempts, the log
  // lines and the rewrite of a final delivery failure. Yields the 2xx body.
  asio::awaitable<VolumeResult<SharedBytes>> rpc_bytes(std::string_view method,
                                                      SharedBytes body) const;

  asio::awaitable<VolumeResult<SharedBytes>> connect_unary(std::string url, SharedBytes body) const;
  asio::awaitable<VolumeResult<SharedBytes>> connect_unary_once(const std::string& url,
                                                                const SharedBytes& body) const;

 protected:
  std::string base_url_;
  BearerSession session_;
  HttpTransport transport_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_H_
