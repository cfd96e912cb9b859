// HttpTransport: the HTTP layer of the volume client.
//
// One transport (and the HTTP client with its connection pool inside it)
// serves every request of a VolumeClient: Connect unary calls, the
// who-am-i lookup, signed object-store GETs and PUTs and ranged reads of
// remote sources. Each call makes exactly one HTTP exchange (redirects
// followed) and never retries: retries, backoff, throttling and token
// refresh belong to the callers.
//
// Every status completes as a TransportResponse; only a request that could
// not be sent, or whose answer could not be read, fails, with a
// VolumeClientError::kTransport whose text never holds a URL's query
// string or a header value. `connect_unary` is the exception: it turns a
// non-2xx answer into VolumeClientError::kRpc.
//
// Copies of a transport share its HTTP client and its signed-URL limiter.
// All operations take the transport by const reference and may run
// concurrently from any thread.

#ifndef ZORBE_VOLUME_TRANSPORT_H_
#define ZORBE_VOLUME_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/headers.h"
#include "zorbe/platform/http_client.h"
#include "zorbe/platform/sync.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

using platform::Bytes;
using platform::HeaderList;
using platform::SharedBytes;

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

// The host-name suffix of Azure Blob Storage account endpoints.
inline constexpr std::string_view kAzureBlobHostSuffix = ".blob.core.windows.net";

class HttpTransport {
 public:
  // A transport with a new HTTP client and no signed-URL limit. The client
  // starts its thread on the first request; a failure to do so fails that
  // request.
  HttpTransport();
  explicit HttpTransport(std::shared_ptr<platform::HttpClient> client);

  // One exchange. Adds no header of its own beyond what the HTTP client
  // adds (host, accept, content-length).
  // With `max_body_bytes`, a longer body is cut there (see TransportResponse).
  // `short_exchange`: small bodies both ways (platform::HttpRequest).
  asio::awaitable<VolumeResult<TransportResponse>> request_with_zorbe_credentials(
      TransportMethod method, std::string url, HeaderList headers, SharedBytes body,
      std::optional<std::uint64_t> max_body_bytes = std::nullopt, bool short_exchange = false) const;

  // The same, as a short exchange; used by Connect calls and the who-am-i
  // lookup.
  asio::awaitable<VolumeResult<TransportResponse>> request(TransportMethod method, std::string url,
                                                          HeaderList headers, SharedBytes body) const;

  // A Connect unary POST: ("content-type", "application/proto") and
  // ("connect-protocol-version", "1") ahead of `headers`. The body of a 2xx
  // answer, kRpc from parse_connect_error for any other status, or the
  // exchange's kTransport error.
  asio::awaitable<VolumeResult<SharedBytes>> connect_unary(std::string url, HeaderList headers,
                                                           SharedBytes body) const;

  // One exchange under the signed-URL limiter, when one is set: a permit
  // is held from before the request until its body has been read, and
  // given back at once if the operation is abandoned.
  asio::awaitable<VolumeResult<TransportResponse>> request_signed_url(
      TransportMethod method, std::string url, HeaderList headers, SharedBytes body,
      std::optional<std::uint64_t> max_body_bytes = std::nullopt, bool short_exchange = false) const;

  // PUT through request_signed_url with signed_upload_headers applied.
  asio::awaitable<VolumeResult<TransportResponse>> upload_signed_url(std::string url,
                                                                    HeaderList headers,
                                                                    SharedBytes body) const;

  // `transport` with a new limiter of max(n, 1) permits in place of any
  // previous one; the HTTP client stays shared. Fails with kTransport when
  // n is above the semaphore's maximum permit count.
  static VolumeResult<HttpTransport> with_signed_url_concurrency(HttpTransport transport,
                                                                 std::uint64_t n);

  const std::shared_ptr<platform::HttpClient>& client() const { return client_; }
  const std::shared_ptr<platform::Semaphore>& signed_url_limiter() const { return limiter_; }

 private:
  std::shared_ptr<platform::HttpClient> client_;
  std::shared_ptr<platform::Semaphore> limiter_;
};

// `headers` unchanged, or with ("x-ms-blob-type", "BlockBlob") appended
// when `url` starts with exactly "https://", its authority (":443"
// dropped, ASCII case ignored) ends with kAzureBlobHostSuffix and no
// header is already named x-ms-blob-type (any case).
HeaderList signed_upload_headers(std::string_view url, HeaderList headers);
bool is_azure_blob_url(std::string_view url);

// The ConnectError of a non-2xx Connect answer: JSON "code" and "message"
// when either is there (code by name, else by status), otherwise the code
// by status and the whole body as message (invalid UTF-8 replaced).
ConnectError parse_connect_error(std::uint16_t status, const Bytes& body);

// Finds the first `"key"` anywhere in `body` and returns the JSON string
// that follows it after a colon, unescaped. Not a JSON parser: nesting and
// the insides of other strings are not considered. None when the body is
// not UTF-8, the first occurrence is not followed by `: "`, an escape is
// invalid (including \u surrogates) or the string is unterminated.
std::optional<std::string> json_string_field(std::string_view body, std::string_view key);

// A "retry-after" value: visible ASCII or tab only, surrounding blanks
// trimmed, then decimal digits only; none otherwise or when the number of
// milliseconds overflows 64 bits.
std::optional<platform::Duration> parse_retry_after(std::string_view value);
// parse_retry_after of the first header named retry-after (any case).
std::optional<platform::Duration> retry_after(const HeaderList& headers);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_TRANSPORT_H_
