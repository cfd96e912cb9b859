// Content plans: hex hashes (checked against values from an independent
// BLAKE3 implementation), object keys, plan-to-protobuf conversion, the
// conversion of the planners' own errors, and the transfer settings.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zorbe/protos/codec.h"
#include "content/types.h"
#include "content/slice.h"
#include "zorbe/volume/transfer_config.h"

namespace zorbe::volume {
namespace {

namespace v2 = zorbe::volume::v2;

// Copies the characters without a terminating zero, so "" gives an empty vector and is hashed as
// input of no bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Writes two digits per byte, padding small values: 0x0a gives "0a", not "a". Reading each
// character as unsigned char keeps bytes from 0x80 up from being formatted as negative numbers.
std::string hex_of(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) out += std::format("{:02x}", c);
  return out;
}

TEST(ContentHash, MatchesIndependentBlake3) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // From Python's blake3 package.
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"0123456789", "53b63a6fc8605d0c0ce559317a00177d72adb24d669235e4c914f443a8831ca1"},
  };
  // The same digest must come out of all three routes: the two functions that go straight from
  // bytes to hex, and the raw hash turned into text by hash_hex. A change to one route alone shows
  // up here as a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_hash_hex(bytes_of(c.input)), c.hex) << c.input;
    EXPECT_EQ(blake3_hex(bytes_of(c.input)), c.hex) << c.input;
    EXPECT_EQ(hash_hex(blake3_hash(bytes_of(c.input))), c.hex) << c.input;
  }
}

TEST(ContentHash, ParsesEitherCaseAndRefusesEverythingElse) {
  const std::string lower = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  std::string upper = lower;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(parse_hash_hex(lower));
  EXPECT_EQ(hash_hex(*parse_hash_hex(lower)), lower);
  // Compares the parsed hashes, not the texts, so the case of the input must leave no trace in the
  // result. Writing a hash back always gives lower case in this test, as the line before shows.
  EXPECT_EQ(parse_hash_hex(upper), parse_hash_hex(lower));
  // In order: 63 digits, 65 digits, the right length of 64 with a last character that is no hex
  // digit, and no text at all. Both the length and each character therefore have to be checked.
  for (const std::string& bad : {lower.substr(1), lower + "0", std::string(63, 'a') + "g", std::string()}) {
    EXPECT_FALSE(parse_hash_hex(bad)) << bad;
  }
}

TEST(ContentObjectKey, FirstTwoCharactersSlashWholeText) {
  const std::string hex = "53b63a6fc8605d0c0ce559317a00177d72adb24d669235e4c914f443a8831ca1";
  const std::string key = content_object_key(hex);
  // Two characters of prefix, the slash and the 64 digits of the hash make 67.
  EXPECT_EQ(key.size(), 67u);
  EXPECT_EQ(key, "53/" + hex);
  // A text shorter than two characters is no error: the prefix is whatever there is, so "a" gives
  // "a/a" and the empty text leaves only the slash.
  EXPECT_EQ(content_object_key("a"), "a/a");
  EXPECT_EQ(content_object_key(""), "/");
}

TEST(PlannedContentToPb, EmptyIsTheTwoByteVariant) {
  const v2::ContentRef ref = planned_content_to_pb(PlannedEmpty{});
  EXPECT_TRUE(ref.has_empty());
  // 0a is the tag of field 1 with a length-delimited value (1 << 3 | 2) and 00 is its length. The
  // empty message still has to be set explicitly: a ContentRef with no variant chosen would encode
  // to no bytes, and a reader could not tell which kind was meant.
  EXPECT_EQ(hex_of(platform::as_text(protos::encode(ref))), "0a00");
}

TEST(PlannedContentToPb, ChunkedKeepsOrderOffsetsAndSize) {
  PlannedChunked plan{"wholehash", {}, 10};
  // Window 0 has room for three slices of 4 bytes, enough for all 10 bytes: {0, 4}, {4, 4} and {8,
  // 2}. Each key and hash carries its offset ("k8", "h8"), so a chunk that is swapped or paired
  // with another one's fields fails the checks below.
  for (Slice s : window_slices(10, 4, 3, 0)) {
    plan.chunks.push_back(PlannedChunk{"k" + std::to_string(s.offset), "h" + std::to_string(s.offset), s.offset, s.len});
  }
  const v2::ContentRef ref = planned_content_to_pb(plan);
  ASSERT_TRUE(ref.has_chunked());
  EXPECT_EQ(ref.chunked().hash(), "wholehash");
  EXPECT_EQ(ref.chunked().size(), 10u);
  // Must stop the test on a wrong count, since the loop below reads chunks 0 to 2 by index.
  ASSERT_EQ(ref.chunked().chunks_size(), 3);
  const std::uint64_t want[3][2] = {{0, 4}, {4, 4}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    const auto& c = ref.chunked().chunks(i);
    EXPECT_EQ(c.offset(), want[i][0]);
    EXPECT_EQ(c.size(), want[i][1]);
    EXPECT_EQ(c.object_key(), "k" + std::to_string(want[i][0]));
    EXPECT_EQ(c.hash(), "h" + std::to_string(want[i][0]));
  }
}

TEST(PlannedContentToPb, PackedWidensSizeIntoBothMessages) {
  // 4294967295 is the largest 32-bit value, so a conversion through a signed or narrower type
  // would change it. The one size given in the pack entry has to appear twice in the result, as
  // the size of the content and as the size inside the pack, while "memberhash" and "abcd" keep
  // the member's hash apart from the pack's id.
  const v2::ContentRef ref =
      planned_content_to_pb(PlannedPacked{"memberhash", PlannedPackEntry{"ab/abcd", "abcd", 90, 4294967295u}});
  ASSERT_TRUE(ref.has_packed());
  EXPECT_EQ(ref.packed().hash(), "memberhash");
  EXPECT_EQ(ref.packed().size(), 4294967295u);
  EXPECT_EQ(ref.packed().pack().object_key(), "ab/abcd");
  EXPECT_EQ(ref.packed().pack().pack_id(), "abcd");
  EXPECT_EQ(ref.packed().pack().offset(), 90u);
  EXPECT_EQ(ref.packed().pack().size(), 4294967295u);
}

TEST(UploadedRefToPb, KindFollowsIsPack) {
  // The size travels as content_size, and the bool becomes a number: false gives kind 1 and true
  // gives kind 2. The numbers are written out so that renumbering the enum is noticed here.
  const auto chunk = uploaded_ref_to_pb(UploadedRef{"k", "h", 7, false});
  EXPECT_EQ(chunk.object_key(), "k");
  EXPECT_EQ(chunk.hash(), "h");
  EXPECT_EQ(chunk.content_size(), 7u);
  EXPECT_EQ(chunk.kind(), 1);
  EXPECT_EQ(uploaded_ref_to_pb(UploadedRef{"k", "h", 7, true}).kind(), 2);
}

// An object to store names itself by the length of its bytes; one without
// bytes (nothing read yet) by zero rather than failing.
TEST(PlannedObjectRef, SizeIsTheDataLength) {
  // The parentheses in Bytes(5, 0) ask for five zero bytes; braces would make a list of the two
  // values 5 and 0, and the expected size would be wrong.
  const PlannedObject pack{"k", "h", platform::share_bytes(platform::Bytes(5, 0)), true};
  EXPECT_EQ(pack.ref(), (UploadedRef{"k", "h", 5, true}));
  EXPECT_EQ((PlannedObject{"k", "h", nullptr, false}).ref(), (UploadedRef{"k", "h", 0, false}));
}

TEST(ContentErrorConversion, BecomesTransportWithFixedTexts) {
  // One byte over the limit of 64 MiB (67108864). The text is compared whole, so the order of the
  // two numbers, actual size first and then maximum, is part of what is fixed.
  const VolumeClientError too_large = to_volume_error(ContentError::object_too_large(67108865, 67108864));
  EXPECT_EQ(too_large.python_code(), "transport");
  EXPECT_EQ(too_large.message(), "content object of 67108865 bytes exceeds the 67108864 byte maximum object size");
  const VolumeClientError missing = to_volume_error(ContentError::missing_pack_entry());
  EXPECT_EQ(missing.python_code(), "transport");
  EXPECT_EQ(missing.message(), "sealed pack is missing an appended file");
}

TEST(TransferConfig, Defaults) {
  const UploadConfig up;
  // 4194304 is 4 MiB, and the chunk and pack limits start out equal.
  EXPECT_EQ(up.chunk_size, 4194304u);
  EXPECT_EQ(up.max_pack_bytes, 4194304u);
  EXPECT_EQ(up.file_concurrency, 4u);
  EXPECT_EQ(up.chunk_concurrency, 64u);
  EXPECT_EQ(up.batch_size, 500u);
  EXPECT_EQ(up.max_chunk_retries, 3u);
  EXPECT_EQ(up.max_rate_limit_retries, 8u);
  EXPECT_EQ(up.max_commit_retries, 3u);
  const DownloadConfig down;
  EXPECT_EQ(down.chunk_concurrency, 32u);
  EXPECT_EQ(down.max_chunk_retries, 3u);
  // Stored as given; the consumers check.
  UploadConfig big;
  // One byte more than chunk_length lets through: there 67108865 comes back as 67108864, while the
  // config field keeps the number unchanged. Code that reads these fields cannot assume they are
  // in range.
  big.chunk_size = 67108865;
  big.max_pack_bytes = 67108865;
  EXPECT_EQ(big.chunk_size, 67108865u);
  EXPECT_EQ(big.max_pack_bytes, 67108865u);
}

TEST(ChunkArithmetic, LengthsWindowsAndFlight) {
  // The length is held between 1 and 67108864. The lower bound matters for 0, which would
  // otherwise mean slices that never advance through the content.
  EXPECT_EQ(chunk_length(0), 1u);
  EXPECT_EQ(chunk_length(4194304), 4194304u);
  EXPECT_EQ(chunk_length(67108865), 67108864u);
  struct Case {
    std::uint64_t c, window, flight;
  };
  // A window is half the concurrency rounded down, but at least 1, and two windows run at once
  // from a concurrency of 2 upwards. For 5 that is 2 windows of 2 slices, so 4 in progress; for 64
  // it is 2 times 32. From 1 up, the product stays within the concurrency in these cases, and 0
  // still allows one slice so that work can go on.
  for (Case k : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 1, 2}, Case{4, 2, 2}, Case{5, 2, 2},
                 Case{64, 32, 2}}) {
    EXPECT_EQ(window_length(k.c), k.window) << k.c;
    EXPECT_EQ(windows_in_flight(k.c), k.flight) << k.c;
  }
}

TEST(ChunkArithmetic, WindowsOfSlices) {
  struct Case {
    std::uint64_t size, len, per_window;
    std::vector<std::vector<Slice>> windows;
  };
  const Case cases[] = {
      {10, 4, 3, {{{0, 4}, {4, 4}, {8, 2}}}},
      {4, 4, 1, {{{0, 4}}}},
      {5, 4, 1, {{{0, 4}}, {{4, 1}}}},
      {0, 4, 1, {}},
      {5, 1, 2, {{{0, 1}, {1, 1}}, {{2, 1}, {3, 1}}, {{4, 1}}}},
      {3, 0, 0, {{{0, 1}}, {{1, 1}}, {{2, 1}}}},  // lengths below 1 count as 1
  };
  for (const Case& c : cases) {
    const std::uint64_t count = window_count(c.size, c.len, c.per_window);
    // Checked before the loop, because the index i is used on the expected windows as well.
    ASSERT_EQ(count, c.windows.size()) << c.size << " " << c.len << " " << c.per_window;
    for (std::uint64_t i = 0; i < count; ++i) EXPECT_EQ(window_slices(c.size, c.len, c.per_window, i), c.windows[i]);
    // Asking for the window just past the last one gives an empty list, not an error; for content
    // of size 0 that is already window 0.
    EXPECT_TRUE(window_slices(c.size, c.len, c.per_window, count).empty());
  }
  // A declared size near the top of the range: nothing is listed up front
  // and the last window ends at the last byte without wrapping.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The maximum is odd, so pairs of one-byte slices leave a single slice for a last window.
  // Rounding up by adding to the size first would wrap to 0 here.
  EXPECT_EQ(window_count(max, 1, 2), max / 2 + 1);
  EXPECT_EQ(window_slices(max, 1, 2, max / 2), (std::vector<Slice>{{max - 1, 1}}));
  // The maximum leaves 3 when divided by 4, so the last slice starts at max - 3 and is cut to 3
  // bytes. Its uncut end, max - 3 + 4, would wrap to 0, so the cut has to be worked out from the
  // bytes remaining.
  EXPECT_EQ(window_slices(max, 4, 1, window_count(max, 4, 1) - 1), (std::vector<Slice>{{max - 3, 3}}));
}

}  // namespace
}  // namespace zorbe::volume
