// GCC reports a false "may be used uninitialized" inside Asio's
// any_completion_handler when it moves the result into the handler.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "zorbe/platform/http_client.h"

#include <format>
#include <new>

#include <asio/use_awaitable.hpp>

#include "engine.h"
#include "request_rules.h"
#include "zorbe/platform/text.h"

namespace zorbe::platform {

// Names match without regard to ASCII case and the first match wins. The pointer leads into this
// response's own list, so it lasts only while that list stays unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  http_detail::global_init();
  http_detail::Settings settings = http_detail::Settings::from_env();
  settings.keep_alive = options.keep_alive;
  auto engine = std::make_shared<Engine>(std::move(settings));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// A driving thread keeps the engine alive, so dropping engine_ alone would not end it.
HttpClient::~HttpClient() { engine_->stop(); }

HttpResult HttpClient::unstarted() noexcept {
  try {
    return std::unexpected(HttpError{"error sending request: out of memory"});
  } catch (const std::bad_alloc&) {
    // The shorter text fits the small-string storage of the usual standard libraries; a second
    // throw would end the process, as this function is noexcept.
    return std::unexpected(HttpError{"out of memory"});
  }
}

void HttpClient::start_exchange(HttpRequest request,
                                asio::any_completion_handler<void(HttpResult)> handler,
                                asio::any_io_executor executor) {
  engine_->start(std::move(request), std::move(handler), std::move(executor));
}

// Each pass makes one exchange and, on a redirect, rewrites `request` for the next, so the request
// is not moved into the exchange. A redirect without a Location is handed back as the result.
asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  using http_detail::remove_headers;
  for (int redirects = 0;; ++redirects) {
    HttpResult result = co_await async_exchange(request, asio::use_awaitable);
    if (!result || !http_detail::is_redirect(result->status)) co_return result;
    const std::string* location = result->header("location");
    if (location == nullptr) co_return result;
    // With a limit of 2, two redirects are followed and a third one is the error.
    if (redirects == kMaxRedirects) {
      co_return std::unexpected(HttpError{std::format(
          "error following redirect: too many redirects (more than {})", kMaxRedirects)});
    }
    http_detail::Url current;
    if (current.set(request.url)) {
      co_return std::unexpected(HttpError{"error following redirect: invalid request URL"});
    }
    http_detail::Origin before = current.origin();
    if (auto error = current.set(*location)) {
      co_return std::unexpected(
          HttpError{std::format("error following redirect: invalid Location header: {}", *error)});
    }
    std::string next = current.part(CURLUPART_URL);
    if (next.empty()) {
      co_return std::unexpected(HttpError{"error following redirect: invalid Location header"});
    }
    // A change of scheme or port counts too. The headers stay dropped on later hops, even back to
    // the first origin.
    if (current.origin() != before) {
      remove_headers(request.headers, {"authorization", "cookie", "cookie2", "proxy-authorization",
                                       "www-authenticate"});
    }
    std::uint16_t status = result->status;
    // A POST answered by 302 goes on as a GET without its body; 307 and 308 keep both method and
    // body.
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
        request.method != "HEAD") {
      request.method = "GET";
      request.body.reset();
      remove_headers(request.headers,
                     {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    request.url = std::move(next);
  }
}

}  // namespace zorbe::platform
