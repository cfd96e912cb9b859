/*
 * Sends single HTTP requests and turns their outcome into a TransportResponse or an error value.
 * Every path ends in exchange(): short_exchange() fixes its options, connect_exchange() adds
 * protocol headers and judges the status, and request_signed_url() first waits for a permit, with
 * upload_signed_url() preparing headers ahead of it. Only exchange() converts exceptions to
 * errors; whatever is thrown in the wrappers around it reaches the awaiting caller.
 */
#include "transport/exchange.h"

#include <charconv>
#include <exception>

#include "transport/errors.h"
#include "transport/wire.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {

std::string_view method_name(TransportMethod method) {
  switch (method) {
    case TransportMethod::kGet: return "GET";
    case TransportMethod::kPut: return "PUT";
    default: return "POST";
  }
}

asio::awaitable<VolumeResult<TransportResponse>> exchange(const HttpTransport& transport, TransportMethod method,
                                                          std::string url, HeaderList headers, SharedBytes body,
                                                          std::optional<std::uint64_t> max_body_bytes,
                                                          bool short_exchange) {
  try {
    platform::HttpRequest request{std::string(method_name(method)), std::move(url),
                                  std::move(headers), std::move(body), max_body_bytes, short_exchange};
    platform::HttpResult result = co_await transport.client()->send(std::move(request));
    // Only a failed send ends here; an answer with status 404 or 503 is a result and goes on
    // below.
    if (!result) co_return std::unexpected(VolumeClientError::transport(std::move(result.error().message)));
    TransportResponse response;
    response.status = result->status;
    response.retry_after = retry_after(result->headers);
    response.body = std::move(result->body);
    response.body_truncated = result->body_truncated;
    if (const std::string* length = result->header("content-length")) {
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      // The number must fill the whole header value: "1024" is stored, while "12a" stops early, an
      // empty value fails to parse and one beyond 64 bits is out of range. These leave
      // content_length unset and the exchange still succeeds.
      if (ec == std::errc() && end == length->data() + length->size()) response.content_length = value;
    }
    co_return response;
  } catch (...) {
    // Out of memory and the like fail this exchange, not the process;
    // cancellation keeps unwinding.
    if (is_cancellation(std::current_exception())) throw;
    co_return std::unexpected(error_from_exception(std::current_exception()));
  }
}

asio::awaitable<VolumeResult<TransportResponse>> short_exchange(const HttpTransport& transport,
                                                                TransportMethod method, std::string url,
                                                                HeaderList headers, SharedBytes body) {
  co_return co_await exchange(transport, method, std::move(url), std::move(headers), std::move(body), std::nullopt,
                              true);
}

asio::awaitable<VolumeResult<SharedBytes>> connect_exchange(const HttpTransport& transport, std::string url,
                                                            HeaderList headers, SharedBytes body) {
  HeaderList all;
  all.reserve(headers.size() + 2);
  all.emplace_back("content-type", "application/proto");
  all.emplace_back("connect-protocol-version", "1");
  // The caller's headers are appended, not merged, so a "content-type" among them would be a
  // second entry beside the one above.
  for (auto& header : headers) all.push_back(std::move(header));
  ZORBE_CO_TRY(response,
      co_await short_exchange(transport, TransportMethod::kPost, std::move(url), std::move(all), std::move(body)));
  // Anything outside 200 to 299, a 304 for example, is read as a Connect error from its status and
  // body.
  if (response->status >= 200 && response->status <= 299) co_return std::move(response->body);
  co_return std::unexpected(
      VolumeClientError::rpc(parse_connect_error(response->status, *response->body)));
}

asio::awaitable<VolumeResult<TransportResponse>> request_signed_url(
    const HttpTransport& transport, TransportMethod method, std::string url, HeaderList headers, SharedBytes body,
    std::optional<std::uint64_t> max_body_bytes, bool short_exchange) {
  // Lives in this coroutine's frame, so the permit is released when the frame's locals are
  // destroyed, whether by return, error or unwinding. Without a limiter it stays empty and the
  // request goes out at once.
  std::optional<platform::SemaphorePermit> permit;
  if (const auto& limiter = transport.signed_url_limiter()) {
    auto acquired = co_await limiter->acquire();
    if (!acquired) {
      // No permit means no request: the failure is reported as a transport error before anything
      // is sent.
      co_return std::unexpected(VolumeClientError::transport(acquired.error().to_string()));
    }
    permit.emplace(std::move(*acquired));
  }
  // Awaited here instead of handing back the inner awaitable, which would drop the permit before
  // the request had run.
  co_return co_await exchange(transport, method, std::move(url), std::move(headers), std::move(body), max_body_bytes,
                              short_exchange);
}

asio::awaitable<VolumeResult<TransportResponse>> upload_signed_url(const HttpTransport& transport, std::string url,
                                                                   HeaderList headers, SharedBytes body) {
  // Computed in its own statement because it reads url, which the call below moves from; argument
  // evaluation order is not fixed, so both in one call could read an emptied string.
  HeaderList sent = signed_upload_headers(url, std::move(headers));
  co_return co_await request_signed_url(transport, TransportMethod::kPut, std::move(url), std::move(sent),
                                        std::move(body));
}

}  // namespace zorbe::volume
