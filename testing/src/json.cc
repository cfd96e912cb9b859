/*
 * Builds the literal byte by byte between two quotes.
 */
#include "zorbe/testing/json.h"

#include <cstdio>

namespace zorbe::testing {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative as signed char and pass for
  // control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace zorbe::testing
