// Small helpers to write wire bytes by hand in tests.
#ifndef ZORBE_PROTOS_TESTS_WIRE_H_
#define ZORBE_PROTOS_TESTS_WIRE_H_

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "zorbe/platform/bytes.h"

namespace zorbe::protos::testing {

// Encoded bytes as a string, to compare with hand-written wire bytes.
inline std::string text_of(const platform::Bytes& bytes) { return std::string(platform::as_text(bytes)); }

// "0A 01 66" -> the three bytes; spaces are ignored.
inline std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                              : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field: key, length, body.
inline std::string ld(std::uint32_t number, std::string_view body) {
  return varint(number << 3 | 2) + varint(body.size()) + std::string(body);
}

}  // namespace zorbe::protos::testing

#endif  // ZORBE_PROTOS_TESTS_WIRE_H_
