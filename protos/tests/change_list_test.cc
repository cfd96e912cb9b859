// Change-list frames: the byte layout the service reads, the cut into groups
// of 1000, and that reading the frames back gives the input in order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire.h"
#include "zorbe/protos/change_list.h"
#include "zorbe/protos/codec.h"

namespace zorbe::protos {
namespace {

using testing::hex;
using testing::text_of;
using testing::to_hex;
namespace vo = zorbe::volume::v2;

std::vector<vo::PathFileDelta> upserts(int n) {
  std::vector<vo::PathFileDelta> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].set_path("u" + std::to_string(i));
    // Calling mutable_empty marks that member as set, so it is encoded although it holds nothing.
    out[i].mutable_node()->mutable_regular()->mutable_content()->mutable_empty();
    out[i].set_mode(1);
  }
  return out;
}

// Paths run r0, r1, r2 and only odd entries are recursive, so a swapped or lost entry shows up in
// the encodings.
std::vector<vo::PathRemoveDelta> removes(int n) {
  std::vector<vo::PathRemoveDelta> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].set_path("r" + std::to_string(i));
    out[i].set_recursive(i % 2 == 1);
  }
  return out;
}

// Reads frames back: a varint length, then that many bytes, until the end.
std::vector<vo::CommitDeltasObject> read_frames(std::string_view bytes) {
  std::vector<vo::CommitDeltasObject> frames;
  while (!bytes.empty()) {
    std::uint64_t len = 0;
    int shift = 0;
    std::size_t used = 0;
    for (;;) {
      const auto b = static_cast<std::uint8_t>(bytes[used++]);
      // Low seven bits first: C8 01 gives 0x48 + (1 << 7) = 200.
      len |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (b < 0x80) break;
    }
    auto frame = decode<vo::CommitDeltasObject>(bytes.substr(used, len));
    EXPECT_TRUE(frame.has_value());
    frames.push_back(*frame);
    // Drops the length bytes and the message together, leaving the next frame's length at the
    // front.
    bytes.remove_prefix(used + len);
  }
  return frames;
}

TEST(ChangeListFrames, EmptyListIsOneEmptyFrame) {
  // Length 2, then the key of path_deltas (0A) with a body of zero bytes: the member is present
  // but empty.
  EXPECT_EQ(to_hex(text_of(encode_path_intent_frames({}, {}))), "02 0A 00");
}

TEST(ChangeListFrames, SingleRemove) {
  std::vector<vo::PathRemoveDelta> one(1);
  one[0].set_path("a");
  // From the outside in: 7 bytes of frame, 5 of path_deltas, 3 of the remove entry, 1 of path. The
  // false recursive flag is a default and is left out.
  EXPECT_EQ(to_hex(text_of(encode_path_intent_frames({}, one))), to_hex(hex("07 0A 05 12 03 0A 01 61")));
  one[0].set_recursive(true);
  // The flag adds the two bytes 10 01, so each of the three enclosing lengths grows by two while
  // the path's stays 1.
  EXPECT_EQ(to_hex(text_of(encode_path_intent_frames({}, one))),
            to_hex(hex("09 0A 07 12 05 0A 01 61 10 01")));
}

TEST(ChangeListFrames, TwoHundredByteFrameHasTwoLengthBytes) {
  vo::CommitDeltasObject frame;
  auto* remove = frame.mutable_path_deltas()->add_removes();
  std::string path;
  // Near 200 each added character grows the frame by exactly one byte, because the nested lengths
  // passed 127 earlier and already take two bytes. The loop therefore lands on 200 with a path of
  // 191 characters.
  while (frame.ByteSizeLong() < 200) {
    path.push_back('p');
    remove->set_path(path);
  }
  ASSERT_EQ(frame.ByteSizeLong(), 200u);
  const std::string bytes = text_of(encode_length_delimited(frame));
  // 200 is above 127, so it needs two groups: 0x48 with the continuation bit set is C8, then 01.
  EXPECT_EQ(to_hex(bytes.substr(0, 2)), "C8 01");
  EXPECT_EQ(bytes.size(), 202u);
}

// Input counts and the number of entries expected in each frame, in output order; an empty vector
// means no frame of that kind.
struct SplitCase {
  int upserts;
  int removes;
  std::vector<int> upsert_frames;
  std::vector<int> remove_frames;
};

class ChangeListSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ChangeListSplit, CutsIntoOrderedFramesOfAtMostAThousand) {
  const SplitCase& c = GetParam();
  const auto in_upserts = upserts(c.upserts);
  const auto in_removes = removes(c.removes);
  // The encoder takes its vectors by value and these are const, so it moves from copies and the
  // originals stay intact for the comparison below.
  const auto frames = read_frames(text_of(encode_path_intent_frames(in_upserts, in_removes)));

  ASSERT_EQ(frames.size(), c.upsert_frames.size() + c.remove_frames.size());
  std::vector<vo::PathFileDelta> got_upserts;
  std::vector<vo::PathRemoveDelta> got_removes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].has_path_deltas());
    const auto& list = frames[i].path_deltas();
    // Upsert frames come first, so an index past them, less their count, selects the remove frame.
    if (i < c.upsert_frames.size()) {
      EXPECT_EQ(list.upserts_size(), c.upsert_frames[i]) << "frame " << i;
      EXPECT_EQ(list.removes_size(), 0) << "frame " << i;
    } else {
      EXPECT_EQ(list.upserts_size(), 0) << "frame " << i;
      EXPECT_EQ(list.removes_size(), c.remove_frames[i - c.upsert_frames.size()]) << "frame " << i;
    }
    got_upserts.insert(got_upserts.end(), list.upserts().begin(), list.upserts().end());
    got_removes.insert(got_removes.end(), list.removes().begin(), list.removes().end());
  }
  ASSERT_EQ(got_upserts.size(), in_upserts.size());
  for (std::size_t i = 0; i < got_upserts.size(); ++i) {
    // Comparing encodings covers every field that is set, not just the path.
    EXPECT_EQ(text_of(encode(got_upserts[i])), text_of(encode(in_upserts[i]))) << "upsert " << i;
  }
  ASSERT_EQ(got_removes.size(), in_removes.size());
  for (std::size_t i = 0; i < got_removes.size(); ++i) {
    EXPECT_EQ(text_of(encode(got_removes[i])), text_of(encode(in_removes[i]))) << "remove " << i;
  }
}

// Exactly 1000 must not leave an empty second frame, and 1001 must spill one entry. With 1001
// upserts and 1 remove, the remove gets its own frame although the last upsert frame has room.
INSTANTIATE_TEST_SUITE_P(
    Counts, ChangeListSplit,
    ::testing::Values(SplitCase{1000, 0, {1000}, {}}, SplitCase{1001, 0, {1000, 1}, {}},
                      SplitCase{1001, 1, {1000, 1}, {1}},
                      SplitCase{2500, 1, {1000, 1000, 500}, {1}},
                      SplitCase{0, 2001, {}, {1000, 1000, 1}}, SplitCase{1, 1, {1}, {1}}),
    [](const auto& info) {
      // Builds names such as U1001R1, since gtest allows only letters, digits and underscores
      // there and needs each name to be unique.
      return "U" + std::to_string(info.param.upserts) + "R" + std::to_string(info.param.removes);
    });

}  // namespace
}  // namespace zorbe::protos
