// SipHash with C compression and D finalisation rounds and a 64-bit
// output (SipHash-1-3 spreads the retries of remote reads).
#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_SIPHASH_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_SIPHASH_H_

#include <bit>
#include <cstdint>
#include <span>

namespace zorbe::volume {

// Reads the input as little-endian 64-bit words assembled byte by byte, so the result does not
// depend on the host's byte order or on alignment. C rounds follow each word, D rounds close the
// hash.
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. Ten bytes put 10 on top and data[8] and data[9] in the low two bytes; an input of whole
  // words still gets this word.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  v3 ^= last;
  for (int r = 0; r < C; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_SIPHASH_H_
