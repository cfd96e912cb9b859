// The wire helpers of the transport: the Connect error body, the small JSON
// string reader, the retry-after reader, the authorization header and the
// Azure block-blob header rule.
//
// Thread safety: pure functions.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_WIRE_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/duration.h"
#include "zorbe/platform/headers.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

// `headers` unchanged, or with ("x-ms-blob-type", "BlockBlob") appended
// when `url` starts with exactly "https://", its authority (":443"
// dropped, ASCII case ignored) ends with ".blob.core.windows.net" (an Azure
// Blob Storage account) and no header is already named x-ms-blob-type (any
// case).
platform::HeaderList signed_upload_headers(std::string_view url, platform::HeaderList headers);

// The ConnectError of a non-2xx Connect answer: JSON "code" and "message"
// when either is there (code by name, else by status), otherwise the code
// by status and the whole body as message (invalid UTF-8 replaced).
ConnectError parse_connect_error(std::uint16_t status, const platform::Bytes& body);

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
std::optional<platform::Duration> retry_after(const platform::HeaderList& headers);

// The value of the first header named "authorization" (ASCII case
// ignored), or none.
std::optional<std::string> authorization_header(const platform::HeaderList& headers);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_WIRE_H_
