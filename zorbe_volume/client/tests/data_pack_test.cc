// Data packs: CBOR heads at their boundaries, the byte layout of the
// worked examples, the exact size prediction of `fits`, and member lookup.
// Pack ids come from Python's blake3 package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/data_pack.h"

namespace zorbe::volume {
namespace {

platform::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Builds the expected CBOR text string by hand, apart from the code under test. Adding the length
// to 0x60 is valid only up to 23 characters, since longer texts need a separate length byte; the
// longest key used here, "total_body_len", has 14 and starts with 0x6E.
platform::Bytes text_item(std::string_view text) {
  platform::Bytes out{static_cast<std::uint8_t>(0x60 + text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Joins the parts in the order given, so that an expected header can be written as a list in which
// single bytes and whole strings mix.
void append(platform::Bytes& out, std::initializer_list<platform::Bytes> parts) {
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
}

TEST(CborHead, ShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t value;
    platform::Bytes bytes;
  };
  // The cases stand in pairs on both sides of each change of form. Values up to 23 fit in the
  // first byte; after that 0x18, 0x19, 0x1A and 0x1B announce 1, 2, 4 or 8 further bytes, highest
  // byte first.
  const Case cases[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xFF, 0xFF}},
      {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {4294967295, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {4294967296, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    platform::Bytes out;
    write_head(out, 0, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // The computed length has to agree with the bytes written: if they drifted apart, a size
    // worked out beforehand would not match the output.
    EXPECT_EQ(cbor_head_len(c.value), c.bytes.size()) << c.value;
  }
  platform::Bytes array;
  // Major type 4 shifted left by five bits is 0x80, and with 0x19 for a two-byte value that makes
  // 0x99; 300 is 0x012C.
  write_head(array, 4, 300);
  EXPECT_EQ(array, (platform::Bytes{0x99, 0x01, 0x2C}));  // major type in the top three bits
}

TEST(DataPack, OneMemberLayout) {
  const auto body = bytes_of("0123456789");
  const Hash32 hash = blake3_hash(body);
  DataPackBuilder builder;
  ASSERT_TRUE(builder.append(hash, body));
  // 8 bytes of prefix, 82 of CBOR header and 10 of body. The size is read before seal(), which is
  // called on the moved builder.
  EXPECT_EQ(builder.sealed_len(), 100u);
  const SealedDataPack pack = std::move(builder).seal();

  // The four bytes after the marker hold the header length, lowest byte first: 0x52 is 82. That
  // count covers neither the prefix nor the body.
  platform::Bytes want{'X', 'V', 'N', '1', 0x52, 0x00, 0x00, 0x00, 0xA2};
  append(want, {text_item("entries"), {0x81, 0xA3}, text_item("hash"), {0x58, 0x20}, {hash.begin(), hash.end()},
                text_item("length"), {0x0A}, text_item("offset"), {0x00}, text_item("total_body_len"), {0x0A}, body});
  EXPECT_EQ(*pack.bytes, want);
  ASSERT_EQ(pack.entries.size(), 1u);
  // The header stores offset 0, counted from the start of the body, but the returned entry counts
  // from the start of the pack: 8 + 82 + 0 = 90. Mixing up the two would read header bytes as
  // content.
  EXPECT_EQ(pack.entries[0].offset, 90u);
  EXPECT_EQ(pack.entries[0].length, 10u);
  EXPECT_EQ(hash_hex(pack.hash), "5f45f799a6fab041de4fb5fee5e6880cf4ce35c2eea21d778ec845f304403f17");
}

TEST(DataPack, EmptyPackIs34Bytes) {
  const SealedDataPack pack = DataPackBuilder().seal();
  // The header is 26 bytes: 1 for the map, 8 for "entries", 1 for the empty array, 15 for
  // "total_body_len" and 1 for the zero. With the prefix of 8 that makes 34.
  platform::Bytes want{'X', 'V', 'N', '1', 26, 0, 0, 0, 0xA2};
  append(want, {text_item("entries"), {0x80}, text_item("total_body_len"), {0x00}});
  EXPECT_EQ(*pack.bytes, want);
  EXPECT_EQ(hash_hex(pack.hash), "0fb163be7572b671c38e83bfec47ca92e9d878185afd8ba09f8314167ff40c2c");
  EXPECT_FALSE(pack.entry_for(Hash32{}));
}

TEST(DataPack, TwoMembersSortedByHashBodyInAppendOrder) {
  const platform::Bytes a(10, 'a');
  const platform::Bytes b(300, 'b');
  // Hashes chosen so that B sorts first although A was appended first.
  Hash32 ha{};
  // These hashes have nothing to do with the bodies, and append takes them all the same: it files
  // the bytes under the hash it is given, so a right hash is up to the caller.
  ha[0] = 0xF0;
  Hash32 hb{};
  hb[0] = 0x01;
  DataPackBuilder builder;
  ASSERT_TRUE(builder.append(ha, a));
  ASSERT_TRUE(builder.append(hb, b));
  EXPECT_EQ(builder.sealed_len(), 460u);
  const SealedDataPack pack = std::move(builder).seal();
  const platform::Bytes& bytes = *pack.bytes;
  ASSERT_EQ(bytes.size(), 460u);
  // 142 bytes of header put the start of the body at 8 + 142 = 150.
  EXPECT_EQ((platform::Bytes(bytes.begin() + 4, bytes.begin() + 8)), (platform::Bytes{142, 0, 0, 0}));

  // B is listed first with offset 10, because its bytes follow A's 10 in the body. Only the
  // entries are sorted. The lengths 300 (0x012C) and 310 (0x0136) take three bytes each.
  platform::Bytes header{0xA2};
  append(header, {text_item("entries"), {0x82}, {0xA3}, text_item("hash"), {0x58, 0x20}, {hb.begin(), hb.end()},
                  text_item("length"), {0x19, 0x01, 0x2C}, text_item("offset"), {0x0A}, {0xA3}, text_item("hash"),
                  {0x58, 0x20}, {ha.begin(), ha.end()}, text_item("length"), {0x0A}, text_item("offset"), {0x00},
                  text_item("total_body_len"), {0x19, 0x01, 0x36}});
  EXPECT_EQ((platform::Bytes(bytes.begin() + 8, bytes.begin() + 150)), header);
  EXPECT_EQ((platform::Bytes(bytes.begin() + 150, bytes.begin() + 160)), a);
  EXPECT_EQ((platform::Bytes(bytes.begin() + 160, bytes.end())), b);
  EXPECT_EQ(pack.entry_for(hb), (DataPackEntry{hb, 160, 300}));
  EXPECT_EQ(pack.entry_for(ha), (DataPackEntry{ha, 150, 10}));
  Hash32 absent{};
  // 0x80 lies between the two stored hashes, so the lookup must notice a gap in the middle of the
  // list and not return a neighbour.
  absent[0] = 0x80;
  EXPECT_FALSE(pack.entry_for(absent));
}

TEST(DataPack, DuplicateAndEmptyMembers) {
  const auto body = bytes_of("same");
  const Hash32 hash = blake3_hash(body);
  DataPackBuilder builder;
  ASSERT_TRUE(builder.append(hash, body));
  const auto cbor_len = builder.entries_cbor_len();
  // A second append under a known hash reports success but changes nothing: the first bytes stay,
  // and neither the entries nor the header length grow.
  ASSERT_TRUE(builder.append(hash, bytes_of("other bytes under the same hash")));
  EXPECT_EQ(builder.body(), body);
  EXPECT_EQ(builder.entries().size(), 1u);
  EXPECT_EQ(builder.entries_cbor_len(), cbor_len);

  const Hash32 empty_hash = blake3_hash({});
  ASSERT_TRUE(builder.append(empty_hash, {}));
  const auto tail = bytes_of("tail");
  ASSERT_TRUE(builder.append(blake3_hash(tail), tail));
  // An empty member gets an entry of its own but takes no room, so the one after it starts at the
  // same offset 4. Offsets therefore do not identify members.
  EXPECT_EQ(builder.entries()[1], (DataPackEntry{empty_hash, 4, 0}));
  EXPECT_EQ(builder.entries()[2].offset, 4u);
  const std::uint64_t predicted = builder.sealed_len();
  const SealedDataPack pack = std::move(builder).seal();
  EXPECT_EQ(pack.bytes->size(), predicted);
  EXPECT_EQ(pack.entry_for(hash)->length, 4u);
}

TEST(DataPack, FitLimitOnEmptyBuilder) {
  const DataPackBuilder builder;
  const std::uint64_t max = 4194304;
  // A first member of this size costs 98 bytes around its body: 8 of prefix and 90 of header, in
  // which the length and the body total take 5 bytes each. A 10-byte member needs one byte for
  // each of these, hence 90 and the exact limit of 100 below.
  EXPECT_TRUE(builder.fits(max - 98, max));
  EXPECT_FALSE(builder.fits(max - 97, max));
  // 4294967296 no longer fits in 32 bits and is refused however large the limit is.
  EXPECT_FALSE(builder.fits(4294967296, UINT64_MAX));
  EXPECT_TRUE(builder.fits(10, 100));
  EXPECT_FALSE(builder.fits(10, 99));
}

// `fits` answers exactly whether the pack sealed after the append stays
// within the limit, across head-size boundaries of count, offsets and body.
TEST(DataPack, FitsPredictsTheSealedSizeExactly) {
  for (std::uint64_t max : {200u, 1000u, 70000u}) {
    DataPackBuilder builder;
    std::uint32_t seed = 1;
    for (int i = 0; i < 400; ++i) {
      // A fixed seed and unsigned wrap-around give the same lengths on each run.
      const std::uint64_t len = (seed = seed * 1103515245u + 12345u) % 300;
      platform::Bytes member(2 + len, 'x');
      // The first two bytes hold the loop count, which makes all 400 members different. A repeated
      // one would add nothing to the trial pack, while fits knows only a size and would count it
      // as new.
      member[0] = static_cast<std::uint8_t>(i);
      member[1] = static_cast<std::uint8_t>(i >> 8);
      // The append is tried on a copy, so a member that goes over the limit is dropped with it.
      // The loop then carries on, since a smaller member may still fit.
      DataPackBuilder trial = builder;
      ASSERT_TRUE(trial.append(blake3_hash(member), member));
      EXPECT_EQ(builder.fits(member.size(), max), trial.sealed_len() <= max) << max << " " << i;
      if (trial.sealed_len() <= max) builder = std::move(trial);
    }
    EXPECT_GT(builder.entry_count(), 0u);
    const std::uint64_t predicted = builder.sealed_len();
    EXPECT_LE(predicted, max);
    EXPECT_EQ(std::move(builder).seal().bytes->size(), predicted) << max;
  }
}

}  // namespace
}  // namespace zorbe::volume
