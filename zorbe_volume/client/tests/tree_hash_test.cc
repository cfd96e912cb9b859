// The tree hasher: an input cut into parts of any size, hashed part by part
// in any order and joined in input order, gives the plain BLAKE3 hash,
// around every boundary of chunks, runs and pieces. The fixed hashes come
// from b3sum over the standard test input (byte i is i mod 251).
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "content/tree_hash.h"
#include "content/types.h"

namespace zorbe::volume {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<std::uint8_t> input_of(std::uint64_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// `bytes` cut into parts of `part` bytes, each hashed by a hasher of its own
// (the last part first, as if it were read first) and fed in updates of
// `step` bytes; then the parts joined in order.
Hash32 hash_in_parts(std::span<const std::uint8_t> bytes, std::uint64_t part, std::uint64_t step) {
  std::vector<TreeHasher> parts;
  for (std::uint64_t at = 0; at < bytes.size(); at += part) parts.emplace_back(at);
  for (std::size_t p = parts.size(); p-- > 0;) {
    const std::uint64_t begin = p * part;
    const std::uint64_t end = std::min<std::uint64_t>(begin + part, bytes.size());
    for (std::uint64_t at = begin; at < end; at += step) {
      parts[p].update(bytes.subspan(at, std::min(step, end - at)));
    }
    EXPECT_EQ(parts[p].end(), end);
  }
  TreeHasher whole;
  for (const TreeHasher& p : parts) whole.append(p);
  EXPECT_EQ(whole.end(), bytes.size());
  return whole.finalize();
}

TEST(TreeHash, MatchesTheStandardVectors) {
  struct Case {
    std::uint64_t len;
    std::string hex;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      // One chunk: its own root, no parent.
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      // Two chunks: one run, the root a parent.
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
      {4 * kMiB, "4e94e6f582581a0f3855f3ce504b153e951e65036fe9e2f010b7e25473c54f98"},
      {4 * kMiB + 1025, "5e854331c8e64ba0cd85e209bffff9c882575fd2e24ada0ca34fa7afbc1a4eb6"},
      {12 * kMiB + 5, "95b31c5e4467c13cb1c8699e6a806f6808c0ba881c7247e62804526a42dba86b"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = input_of(c.len);
    TreeHasher once;
    once.update(bytes);
    EXPECT_EQ(hash_hex(once.finalize()), c.hex) << c.len;
    // In 4 MiB pieces read 256 KiB at a time, as files are prepared.
    EXPECT_EQ(hash_hex(hash_in_parts(bytes, 4 * kMiB, 256 * 1024)), c.hex) << c.len;
  }
}

// Every way of cutting: parts that are runs of a power of two of chunks or
// not, single chunks (hashed by our own compression alone) and updates
// that split runs, against the plain hash of the same bytes.
TEST(TreeHash, AnyCutGivesThePlainHash) {
  struct Cut {
    std::uint64_t part;
    std::uint64_t step;
  };
  const Cut cuts[] = {
      {4 * kMiB, 4 * kMiB},   // whole pieces in one update
      {4 * kMiB, 256 * 1024},
      {4 * kMiB, 3 * 1024},   // runs of 1 and 2 chunks, never aligned alike
      {1 * kMiB, 1024},       // chunk by chunk
      {64 * 1024, 64 * 1024},
      {5 * kMiB, 1 * kMiB},   // parts that are not a power of two of chunks
      {3 * 1024, 3 * 1024},
      {1024, 1024},
  };
  const std::uint64_t lens[] = {1, 1023, 1024, 1025, 2048, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1,
                                4 * kMiB + 1024, 3 * 4 * kMiB + 5, 8 * kMiB, 8 * kMiB + 3 * 1024 + 77,
                                13 * kMiB + 12345};
  for (std::uint64_t len : lens) {
    const std::vector<std::uint8_t> bytes = input_of(len);
    const Hash32 plain = blake3_hash(bytes);
    for (const Cut& cut : cuts) {
      if (cut.part < 64 * 1024 && len > 64 * 1024) continue;  // slow and nothing new
      EXPECT_EQ(hash_in_parts(bytes, cut.part, cut.step), plain)
          << "length " << len << ", parts of " << cut.part << " in updates of " << cut.step;
    }
  }
}

}  // namespace
}  // namespace zorbe::volume
