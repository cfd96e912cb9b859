/*
 * Checks a request before it is sent, compares and resolves URLs for redirects, and hides the
 * query and fragment of a URL in a text. Failures come back as text in an optional, where an empty
 * optional means success. A Url needs an absolute URL first; part() and origin() then read
 * whatever the last set() left. The redaction searches plain text and needs no parser.
 */
#include "request_rules.h"

#include <algorithm>
#include <format>

#include "zorbe/platform/text.h"

namespace zorbe::platform {
namespace http_detail {
namespace {

// A name quoted in a failure text: printable ASCII as is, anything else
// escaped, so that the text stays one readable line.
std::string describe_name(std::string_view name) {
  std::string out;
  // Unsigned, so that a byte such as 0xe9 is written \xe9 and not taken as negative.
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += std::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

// When memory runs out the handle is null; libcurl then fails each set(), and its clean-up accepts
// null.
Url::Url() : handle_(curl_url()) {}

Url::~Url() { curl_url_cleanup(handle_); }

std::optional<std::string> Url::set(const std::string& url) {
  CURLUcode rc = curl_url_set(handle_, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

std::string Url::part(CURLUPart which, unsigned flags) const {
  char* out = nullptr;
  if (curl_url_get(handle_, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string result(out);
  // The text belongs to libcurl's allocator, so it is copied and released with curl_free.
  curl_free(out);
  return result;
}

Origin Url::origin() const {
  return Origin{part(CURLUPART_SCHEME), part(CURLUPART_HOST),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::optional<std::string> validate(const HttpRequest& request) {
  Url url;
  if (auto error = url.set(request.url)) {
    return std::format("error building request: invalid URL: {}", *error);
  }
  // libcurl's parser also accepts schemes such as ftp, so a successful parse is not enough.
  std::string scheme = url.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::format("error building request: URL scheme \"{}\" is not supported",
                       describe_name(scheme));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) {
      return std::format("error building request: invalid header name \"{}\"",
                         describe_name(name));
    }
    if (!is_http_field_value(value)) {
      // The name passed the token check above, so it is quoted unescaped.
      return std::format("error building request: invalid value for header \"{}\"", name);
    }
  }
  return std::nullopt;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return ascii_iequals(header.first, name); });
  });
}

}  // namespace http_detail

std::string redact_url_secrets(std::string text, std::string_view url) {
  auto hide = [&](std::string_view secret) {
    // An empty secret would match at every position and the text would grow without end.
    if (secret.empty()) return;
    // The marker is 10 characters long; searching on behind it keeps a secret such as "act" from
    // matching inside "[redacted]".
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  };
  size_t question = url.find('?');
  size_t hash = url.find('#');
  if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash)) {
    size_t end = hash == std::string_view::npos ? url.size() : hash;
    hide(url.substr(question + 1, end - question - 1));
  }
  if (hash != std::string_view::npos) hide(url.substr(hash + 1));
  return text;
}

}  // namespace zorbe::platform
