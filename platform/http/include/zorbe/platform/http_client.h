// HttpClient: an asynchronous HTTP/1.1 client on libcurl's multi interface.
//
// One client owns a few drivers, each a curl multi handle (with its own pool
// of idle connections) and one thread that drives it, so that large
// transfers are copied on several cores. An exchange goes to the least
// loaded driver, the first among equals, so light use stays on one thread
// and its connections; each driver's thread starts with its first exchange.
// A short exchange started by a blocking call's own thread in an
// HttpCallerLoop is driven by that thread instead (http_caller_loop.h).
// Completions are delivered to the awaiting operation's own executor, never
// run on a driving thread. Cancelling an operation (its
// cancellation slot) removes the transfer and completes it with an error.
//
// Behaviour every caller relies on:
//   - HTTP/1.1 only; http and https URLs only, other schemes are refused.
//   - No time limits of any kind (libcurl's default connect limit is lifted).
//     A live peer may be as slow as it likes; a vanished one (a dropped
//     route, a suspended machine) is found by TCP keep-alive probes, or by
//     its silence on data sent, which fail the exchange (see
//     HttpClientOptions). Nothing extra goes on the HTTP wire.
//   - One request per exchange: libcurl never resends by itself. When a
//     reused connection dies before any answer, the exchange fails with a
//     transport error instead of being sent again, so that every request
//     the server sees is one the caller chose to make (and counted).
//   - Request headers go out in list order, a repeated name repeatedly.
//     libcurl adds Host, Content-Length and `accept: */*` (unless the list
//     has an accept header); it adds no user-agent and never sends
//     `Expect: 100-continue`.
//   - A header name that is not an HTTP token or a value with a control
//     character other than tab (is_http_token, is_http_field_value) fails
//     the request before anything is sent.
//   - Redirects (301, 302, 303, 307, 308 with a Location) are followed by
//     `send`, at most kMaxRedirects in a row. A hop to another scheme, host
//     or port drops authorization, cookie, cookie2, proxy-authorization and
//     www-authenticate. 301/302/303 turn a non-GET request into a GET
//     without body; 307/308 resend method and body.
//   - Proxies come from http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
//     all_proxy/ALL_PROXY and no_proxy/NO_PROXY (lower case first, empty
//     values count as unset). TLS trusts the built-in root certificates
//     (zorbe/platform/root_certificates.h) and the system trust store:
//     SSL_CERT_FILE and SSL_CERT_DIR, when either is set, else libcurl's
//     default bundle and directory. The environment is read when the client
//     is made.
//   - Every status is a response. Failure texts never contain a URL's query
//     string, nor any header value.
//
// Thread safety: a client is shared through std::shared_ptr; any number of
// threads may run exchanges on it at once.

#ifndef ZORBE_PLATFORM_HTTP_CLIENT_H_
#define ZORBE_PLATFORM_HTTP_CLIENT_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_completion_handler.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/system_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>

#include "zorbe/platform/alloc_faults.h"
#include "zorbe/platform/bytes.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/headers.h"

namespace zorbe::platform {

struct HttpRequest {
  std::string method = "GET";  // sent as given: "GET", "PUT", "POST", ...
  std::string url;
  HeaderList headers;
  SharedBytes body;  // null: no body (PUT and POST then send an empty one)
  // At most this many body bytes are read: a longer answer ends the
  // exchange there (its connection is not reused) and comes back with
  // body_truncated set. None: the whole body, however long.
  std::optional<std::uint64_t> max_body_bytes = std::nullopt;
  // Small bodies both ways: a blocking call's own thread may drive the
  // exchange (zorbe/platform/http_caller_loop.h). Large bodies are best
  // left to the driver threads, which copy them on several cores.
  bool short_exchange = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // the final response's headers, in arrival order
  SharedBytes body;    // never null
  bool body_truncated = false;  // the answer went on past max_body_bytes

  // Value of the first header named `name` (ASCII case-insensitive).
  const std::string* header(std::string_view name) const;
};

struct HttpError {
  std::string message;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Settings of a client. The defaults are the production settings; tests
// shorten them.
struct HttpClientOptions {
  // TCP keep-alive on every connection: after `idle` without traffic the
  // kernel probes the peer every `interval`, and `probes` unanswered probes
  // fail the connection, so a dead peer ends an exchange after about
  // idle + interval * probes (two minutes by default). Data the peer has
  // not acknowledged for as long (TCP_USER_TIMEOUT) fails it too: a request
  // sent on a kept connection to a peer gone since is never probed. Probes
  // and acknowledgements are TCP segments only; a slow but live peer sends
  // them and is left alone. Whole seconds (libcurl's unit), rounded up, at
  // least one.
  struct KeepAlive {
    Duration idle = Duration::from_secs(60);
    Duration interval = Duration::from_secs(10);
    int probes = 6;
  };
  KeepAlive keep_alive;
};

class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;

  // Reads the proxy and trust-store environment now; starts no thread.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request/response exchange, redirects followed.
  asio::awaitable<HttpResult> send(HttpRequest request);

  // One exchange, redirects not followed. Completion signature
  // void(HttpResult). One that cannot be started for want of memory
  // completes at once, on the initiating thread, with "error sending
  // request: out of memory".
  template <class CompletionToken>
  auto async_exchange(HttpRequest request, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(HttpResult)>(
        [this](auto handler, HttpRequest request) {
          asio::any_io_executor executor =
              asio::get_associated_executor(handler, asio::system_executor());
          std::optional<asio::any_completion_handler<void(HttpResult)>> erased;
          try {
            alloc_fault_point(AllocFault::kExchangeStart);
            erased.emplace(std::move(handler));
          } catch (const std::bad_alloc&) {
            // The awaiting coroutine has suspended (an initiation runs
            // after that): it resumes here with the failure rather than
            // being dropped unrun with everything its frames hold.
            std::move(handler)(unstarted());
            return;
          }
          start_exchange(std::move(request), std::move(*erased), std::move(executor));
        },
        token, std::move(request));
  }

  class Engine;

 private:
  friend class HttpCallerLoop;
  explicit HttpClient(std::shared_ptr<Engine> engine);
  // What an exchange that could not be started for want of memory gives.
  static HttpResult unstarted() noexcept;
  void start_exchange(HttpRequest request, asio::any_completion_handler<void(HttpResult)> handler,
                      asio::any_io_executor executor);

  std::shared_ptr<Engine> engine_;
};

// `text` with every occurrence of the query string of `url` (and of its
// fragment) replaced by "[redacted]".
std::string redact_url_secrets(std::string text, std::string_view url);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_HTTP_CLIENT_H_
