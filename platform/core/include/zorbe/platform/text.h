// Text helpers shared by the protocol layers: ASCII case folding, HTTP
// header syntax, UTF-8 validation and decoding, and Unicode white space.
//
// All functions are pure and reentrant. ASCII case folding touches only
// A-Z; every other byte, UTF-8 included, compares as itself.

#ifndef ZORBE_PLATFORM_TEXT_H_
#define ZORBE_PLATFORM_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorbe::platform {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lower-cased.
std::string ascii_lowercase(std::string_view text);

// Equal when A-Z and a-z count as the same.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);

// An HTTP token character: letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token_char(unsigned char c);
// A non-empty run of token characters, as header names must be.
bool is_http_token(std::string_view text);

// Every byte printable ASCII (0x20 to 0x7E): what a gRPC text metadata
// value may hold.
bool is_printable_ascii(std::string_view text);

// No control character other than tab (bytes above 0x7F pass): what an
// HTTP/1.1 header value may hold.
bool is_http_field_value(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// The UTF-8 sequence at `at` (< bytes.size()): its code point and length,
// or no code point and the length of the maximal invalid subpart (at
// least 1).
struct Utf8Decoded {
  std::optional<char32_t> code_point;
  std::size_t length;
};
Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t at);

// Appends the code point `c` (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` in double quotes with backslash escapes for quotes, backslashes
// and control characters (\n, \r, \t, \0, \u{..}); other bytes as they are.
std::string quote_debug(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_TEXT_H_
