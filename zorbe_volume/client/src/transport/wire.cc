// The wire helpers of the transport (contract in wire.h).

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/platform/text.h"
#include "transport/wire.h"

namespace zorbe::volume {
namespace {

// Position after the white space that starts at `at` (input is valid UTF-8).
std::size_t skip_space(std::string_view s, std::size_t at) {
  // Steps by whole code points, because Unicode white space can take several bytes. An undecodable
  // position ends the skip just as ordinary text does.
  while (at < s.size()) {
    platform::Utf8Decoded d = platform::decode_utf8_at(s, at);
    if (!d.code_point || !platform::is_unicode_white_space(*d.code_point)) break;
    at += d.length;
  }
  return at;
}

// The host-name suffix of Azure Blob Storage account endpoints.
constexpr std::string_view kAzureBlobHostSuffix = ".blob.core.windows.net";

bool is_azure_blob_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  if (!url.starts_with(kHttps)) return false;
  std::string_view rest = url.substr(kHttps.size());
  // The authority ends at the first slash, question mark or hash, so the suffix appearing in a
  // path or query cannot match. Without any of these the search gives npos, which min turns into
  // the full length.
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The default HTTPS port names the same endpoint. Any other port stays on and makes the suffix
  // test fail.
  if (authority.ends_with(":443")) authority.remove_suffix(4);
  if (authority.empty()) return false;
  std::string lower = platform::ascii_lowercase(authority);
  // The suffix begins with a dot, so a longer label that merely ends in "blob" does not match.
  return lower.size() >= kAzureBlobHostSuffix.size() && lower.ends_with(kAzureBlobHostSuffix);
}

}  // namespace

// A text scan, not a JSON parser: the first occurrence of the quoted key decides, at whatever
// depth it stands. Anything but a colon and a complete string after it yields nothing.
std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
  if (!platform::is_valid_utf8(body)) return std::nullopt;
  std::string quoted;
  quoted.reserve(key.size() + 2);
  // The quotes are part of the search, so "code" does not match inside "codec".
  quoted.append("\"").append(key).append("\"");
  std::size_t found = body.find(quoted);
  if (found == std::string_view::npos) return std::nullopt;
  std::size_t at = skip_space(body, found + quoted.size());
  if (at >= body.size() || body[at] != ':') return std::nullopt;
  at = skip_space(body, at + 1);
  if (at >= body.size() || body[at] != '"' || at + 1 >= body.size()) return std::nullopt;
  ++at;
  std::string value;
  while (at < body.size()) {
    char c = body[at];
    if (c == '"') return value;
    // Copying byte by byte keeps multi-byte characters whole, since in valid UTF-8 no byte of such
    // a character equals a quote or a backslash.
    if (c != '\\') {
      value.push_back(c);
      ++at;
      continue;
    }
    if (++at >= body.size()) return std::nullopt;
    char escape = body[at++];
    switch (escape) {
      case '"': value.push_back('"'); break;
      case '/': value.push_back('/'); break;
      case '\\': value.push_back('\\'); break;
      case 'b': value.push_back('\b'); break;
      case 'f': value.push_back('\f'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case 'u': {
        // at is at most body.size() here, so the subtraction cannot wrap, and the loop below stays
        // within the body. The digits 00e9 add up to 14 * 16 + 9 = 233, which is appended as two
        // UTF-8 bytes.
        if (body.size() - at < 4) return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
          int digit = platform::hex_digit_value(body[at + i]);
          if (digit < 0) return std::nullopt;
          code = code * 16 + static_cast<char32_t>(digit);
        }
        at += 4;
        // UTF-8 has no encoding for surrogates, so an escape in this range drops the whole field,
        // even when it is half of a pair.
        if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
        platform::append_utf8(value, code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The body ended before the closing quote; the part collected so far is discarded.
  return std::nullopt;
}

ConnectError parse_connect_error(std::uint16_t status, const platform::Bytes& body) {
  std::string_view text = platform::as_text(body);
  std::optional<std::string> code = json_string_field(text, "code");
  std::optional<std::string> message = json_string_field(text, "message");
  // With neither field the body is not a Connect error, so the HTTP status decides the code. The
  // text may be invalid UTF-8, hence the lossy conversion. One field is enough to go on below: a
  // lone message takes its code from the status, and a lone code gets an empty message.
  if (!code && !message) return ConnectError::from_http_status(status, platform::utf8_lossy(text));
  StatusCode connect_code = code ? platform::connect_code_from_name(*code)
                                 : ConnectError::code_for_http_status(status);
  return ConnectError(connect_code, message ? std::move(*message) : std::string());
}

std::optional<platform::Duration> parse_retry_after(std::string_view value) {
  // The bytes are taken as unsigned so that those above 0x7F compare as large, not negative, and
  // are rejected.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    // Only whole seconds are read; a date, a sign or a fraction gives no value.
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. At 1844674407370955161 a next digit
    // of 5 just fits, while 6 is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  // Keeps the conversion to milliseconds below from wrapping; "120" becomes 120000.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  return platform::Duration::from_millis(seconds * 1000);
}

std::optional<platform::Duration> retry_after(const platform::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The first such header settles the result, even if its value cannot be parsed.
    if (platform::ascii_iequals(name, "retry-after")) return parse_retry_after(value);
  }
  return std::nullopt;
}

platform::HeaderList signed_upload_headers(std::string_view url, platform::HeaderList headers) {
  if (!is_azure_blob_url(url)) return headers;
  for (const auto& [name, value] : headers) {
    // A blob type already given, in any letter case, is kept and not sent twice.
    if (platform::ascii_iequals(name, "x-ms-blob-type")) return headers;
  }
  // Azure Blob Storage requires this header when a blob is created by a single PUT.
  headers.emplace_back("x-ms-blob-type", "BlockBlob");
  return headers;
}

std::optional<std::string> authorization_header(const platform::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // Returns the value with its "Bearer " prefix, the form refresh_rejected compares against. A
    // list without the header yields nullopt, which equals no token.
    if (platform::ascii_iequals(name, "authorization")) return value;
  }
  return std::nullopt;
}

}  // namespace zorbe::volume
