// What the client checks and rewrites in a request: URL parsing with
// libcurl's parser, the header rules applied before anything is sent, and
// the header changes a redirect makes.

#ifndef ZORBE_PLATFORM_HTTP_SRC_REQUEST_RULES_H_
#define ZORBE_PLATFORM_HTTP_SRC_REQUEST_RULES_H_

#include <curl/curl.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/platform/http_client.h"

namespace zorbe::platform::http_detail {

// Scheme, host and port of a URL, by libcurl's parser.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Parses `url`, or resolves it against the URL already held. Returns
  // libcurl's description of the failure.
  std::optional<std::string> set(const std::string& url);
  // The part, or the empty text when the URL has none.
  std::string part(CURLUPart which, unsigned flags = 0) const;
  Origin origin() const;

 private:
  CURLU* handle_;
};

// Checks made before anything is sent. Returns the failure text, which
// names a bad header but never shows a header value.
std::optional<std::string> validate(const HttpRequest& request);

bool is_redirect(std::uint16_t status);

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names);

}  // namespace zorbe::platform::http_detail

#endif  // ZORBE_PLATFORM_HTTP_SRC_REQUEST_RULES_H_
