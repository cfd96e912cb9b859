// Malformed answers fail with the first fault, named by its chain of fields
// innermost first, in the exact text the callers pass on.
#include <format>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "wire.h"
#include "zorbe/protos/codec.h"
#include "zorbe/runtime/v1/runtime.pb.h"
#include "zorbe/server/v1/server.pb.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::protos {
namespace {

using testing::hex;
using testing::ld;
namespace rt = zorbe::runtime::v1;
namespace sv = zorbe::server::v1;
namespace vo = zorbe::volume::v2;

// Tail shared by the UTF-8 cases. The table glues it behind a chain of fields, and since it is a
// plain C string the rows wrap that chain in std::string first, because two char pointers cannot
// be added. PathIsInnermostFirst compares it alone with the description, so it must hold no field
// names.
constexpr const char* kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// Nests empty groups one inside another, so depth is the number of levels the decoder has to
// enter: groups(2) gives 7B 7B 7C 7C, and zero gives an empty string. The messages fed with it do
// not know field 15, so the nesting is met while an unknown field is being skipped.
std::string groups(int depth) {
  std::string out;
  // A key is the field number times eight plus the wire type, so 15 * 8 + 3 is 0x7B and, with type
  // 4, 0x7C. Writing all the starts before the first end is what makes the groups nest;
  // alternating them would give a row of groups at depth one.
  for (int i = 0; i < depth; ++i) out += hex("7B");  // start group 15
  for (int i = 0; i < depth; ++i) out += hex("7C");  // end group 15
  return out;
}

struct ErrorCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  // Erases the message type, so that rows for different messages fit in one array. A decoded
  // message is thrown away; success or the DecodeError is what comes back.
  std::function<std::expected<void, DecodeError>(std::string_view)> decode;
  // A std::string and not a C string, because inputs such as the 02 00 of TagZeroLengthDelimited
  // contain zero bytes and the length has to survive.
  std::string bytes;
  std::string expected;  // the text after "failed to decode Protobuf message: "
};

// M appears in no parameter, so a row has to name it, as in as<rt::PollRemoteCallResponse>(). The
// lambda captures nothing and decodes when the test runs, not while the table is being built.
template <typename M>
std::function<std::expected<void, DecodeError>(std::string_view)> as() {
  return [](std::string_view bytes) -> std::expected<void, DecodeError> {
    auto m = decode<M>(bytes);
    // The two expected types hold different values, M and void, so the error is repacked by hand.
    if (!m) return std::unexpected(m.error());
    return {};
  };
}

// CommitVersionResponse whose status intent has a chunked upsert whose chunk
// hash is not UTF-8: ten enclosing fields deep.
std::string deep_bad_chunk_hash() {
  // The message is built from the inside out, since a length prefix can be written just when the
  // body it counts is complete. Ten ld calls give the ten steps expected by TenFieldsDeep, and
  // this innermost one is the first name in that text, ChunkRef.hash.
  std::string chunk = ld(2, "\xFF");
  std::string chunked = ld(3, chunk);
  // Field 3 here is one member of a oneof, and the expected text names the oneof,
  // ContentRef.content, not the member. The same holds for FileNode.node and CommitIntent.deltas
  // further out.
  std::string content_ref = ld(3, chunked);
  std::string regular = ld(1, content_ref);
  std::string node = ld(2, regular);
  std::string upsert = ld(2, node);
  std::string deltas = ld(1, upsert);
  std::string intent = ld(8, deltas);
  std::string status = ld(7, intent);
  return ld(1, status);
}

// A fault met before a field is known carries no name: a lone 80 gives a bare "invalid varint",
// while 08 80 has already read key 08 and reports PollRemoteCallResponse.status. Map faults name
// the map field, not key or value. Nine FF bytes fill 63 bits, so a tenth byte above 01 overflows;
// 80 80 80 80 10 is 16 << 28, one past the largest 32-bit key; 07 holds both tag 0 and type 7, and
// the type is reported. An enclosing message or map entry takes one level, so 100 groups inside it
// exceed the limit.
const ErrorCase kErrorCases[] = {
    // Varints.
    {"TruncatedKey", as<rt::EnqueueRemoteCallResponse>(), hex("80"), "invalid varint"},
    {"VarintElevenBytes", as<rt::PollRemoteCallResponse>(),
     hex("08 FF FF FF FF FF FF FF FF FF FF 01"), "PollRemoteCallResponse.status: invalid varint"},
    {"VarintAboveU64", as<rt::PollRemoteCallResponse>(), hex("08 FF FF FF FF FF FF FF FF FF 02"),
     "PollRemoteCallResponse.status: invalid varint"},
    {"TruncatedValueVarint", as<rt::PollRemoteCallResponse>(), hex("08 80"),
     "PollRemoteCallResponse.status: invalid varint"},
    // Lengths padded past five bytes, where the value would fit: a known
    // string, an unknown field and a packed list.
    {"LengthPaddedToSixBytes", as<rt::EnqueueRemoteCallResponse>(), hex("0A 80 80 80 80 80 00"),
     "EnqueueRemoteCallResponse.call_id: invalid varint"},
    {"UnknownLengthPaddedToTenBytes", as<rt::PollRemoteCallResponse>(),
     hex("7A 80 80 80 80 80 80 80 80 80 00"), "invalid varint"},
    {"PackedLengthPaddedToSixBytes", as<vo::InodeDeltaList>(), hex("1A 80 80 80 80 80 00"),
     "InodeDeltaList.removed_inodes: invalid varint"},

    // Keys.
    {"KeyAboveU32", as<rt::PollRemoteCallResponse>(), hex("80 80 80 80 10"),
     "invalid key value: 4294967296"},
    // Field 15 as a varint, its key padded to six bytes: the value fits in
    // 32 bits but no key may be longer than five bytes.
    {"KeyPaddedToSixBytes", as<rt::PollRemoteCallResponse>(), hex("F8 80 80 80 80 00 01"),
     "invalid key value: 120"},
    {"KeyPaddedToTenBytes", as<rt::PollRemoteCallResponse>(),
     hex("88 80 80 80 80 80 80 80 80 00 01"), "invalid key value: 8"},
    {"TagZero", as<rt::PollRemoteCallResponse>(), hex("00"), "invalid tag value: 0"},
    {"TagZeroLengthDelimited", as<rt::PollRemoteCallResponse>(), hex("02 00"),
     "invalid tag value: 0"},
    {"WireTypeSix", as<rt::PollRemoteCallResponse>(), hex("0E"), "invalid wire type value: 6"},
    {"WireTypeSevenBeatsTagZero", as<rt::PollRemoteCallResponse>(), hex("07"),
     "invalid wire type value: 7"},

    // Known fields with another wire type.
    {"StringAsVarint", as<vo::ListVolumesResponse>(), ld(1, hex("20 01")),
     "ListedVolume.state: ListVolumesResponse.volumes: invalid wire type: Varint (expected "
     "LengthDelimited)"},
    {"EnumAsLengthDelimited", as<rt::PollRemoteCallResponse>(), hex("0A 00"),
     "PollRemoteCallResponse.status: invalid wire type: LengthDelimited (expected Varint)"},
    {"MessageAsThirtyTwoBit", as<rt::PollRemoteCallResponse>(), hex("15 00 00 00 00"),
     "PollRemoteCallResponse.results: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
    {"MapAsVarint", as<rt::PurgeQueueResponse>(), hex("08 01"),
     "PurgeQueueResponse.items_removed_by_function: invalid wire type: Varint (expected "
     "LengthDelimited)"},
    {"StringAsStartGroup", as<rt::EnqueueRemoteCallResponse>(), hex("0B 0C"),
     "EnqueueRemoteCallResponse.call_id: invalid wire type: StartGroup (expected "
     "LengthDelimited)"},
    {"StringAsEndGroup", as<rt::EnqueueRemoteCallResponse>(), hex("0C"),
     "EnqueueRemoteCallResponse.call_id: invalid wire type: EndGroup (expected LengthDelimited)"},
    {"BoolAsSixtyFourBit", as<vo::GetFileResponse>(), hex("31 00 00 00 00 00 00 00 00"),
     "GetFileResponse.not_modified: invalid wire type: SixtyFourBit (expected Varint)"},
    {"RepeatedNumberAsThirtyTwoBit", as<vo::InodeDeltaList>(), hex("1D 00 00 00 00"),
     "InodeDeltaList.removed_inodes: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"MapValueWrongType", as<rt::PurgeQueueResponse>(), ld(1, ld(2, "x")),
     "PurgeQueueResponse.items_removed_by_function: invalid wire type: LengthDelimited (expected "
     "Varint)"},

    {"OptionalNamedByField", as<vo::ListVolumesResponse>(), ld(1, ld(5, "")),
     "ListedVolume.volume_kind: ListVolumesResponse.volumes: invalid wire type: LengthDelimited "
     "(expected Varint)"},
    {"TimestampFieldNamed", as<vo::ListVolumesResponse>(), ld(1, ld(2, ld(1, ""))),
     "Timestamp.seconds: ListedVolume.created_at: ListVolumesResponse.volumes: invalid wire "
     "type: LengthDelimited (expected Varint)"},
    {"RepeatedTextAsVarint", as<vo::GetCommitStatusResponse>(), ld(2, hex("08 01")),
     "VersionDiff.added: GetCommitStatusResponse.diff: invalid wire type: Varint (expected "
     "LengthDelimited)"},

    // Lengths.
    {"StringPastEnd", as<rt::EnqueueRemoteCallResponse>(), hex("0A 05 61"),
     "EnqueueRemoteCallResponse.call_id: buffer underflow"},
    {"NestedPastEnd", as<vo::ListFilesResponse>(), hex("0A 05 0A 01"),
     "ListFilesResponse.files: buffer underflow"},
    {"UnknownLengthPastEnd", as<rt::PollRemoteCallResponse>(), hex("62 05 00"),
     "buffer underflow"},
    {"UnknownFixed64PastEnd", as<rt::PollRemoteCallResponse>(), hex("61 00 00"),
     "buffer underflow"},
    {"UnknownFixed32PastEnd", as<rt::PollRemoteCallResponse>(), hex("65 00"), "buffer underflow"},
    {"CreatedAtPastEnd", as<vo::ListVolumesResponse>(), ld(1, hex("12 05 08")),
     "ListedVolume.created_at: ListVolumesResponse.volumes: buffer underflow"},
    // The inner string fits in the input but not in its message.
    {"NestedFieldRunsPastItsMessage", as<vo::ListFilesResponse>(),
     hex("0A 02 0A 05 61 62 63 64 65"), "ListFilesResponse.files: delimited length exceeded"},
    {"PackedVarintRunsPastItsLength", as<vo::InodeDeltaList>(), hex("1A 01 AC 02"),
     "InodeDeltaList.removed_inodes: delimited length exceeded"},

    // Nesting.
    {"HundredAndOneGroups", as<rt::PollRemoteCallResponse>(), groups(101),
     "recursion limit reached"},
    {"GroupsBeyondLimitInsideMapEntry", as<rt::PurgeQueueResponse>(), ld(1, groups(100)),
     "PurgeQueueResponse.items_removed_by_function: recursion limit reached"},
    {"GroupsBeyondLimitInsideMessage", as<vo::ListFilesResponse>(), ld(1, groups(100)),
     "ListFilesResponse.files: recursion limit reached"},

    // Groups.
    {"EndGroupWithoutStart", as<rt::PollRemoteCallResponse>(), hex("4C"),
     "unexpected end group tag"},
    {"EndGroupOfOtherNumber", as<rt::PollRemoteCallResponse>(), hex("4B 54"),
     "unexpected end group tag"},
    {"EndGroupInsideMessage", as<vo::ListFilesResponse>(), ld(1, hex("7C")),
     "ListFilesResponse.files: unexpected end group tag"},
    {"GroupNeverClosed", as<rt::PollRemoteCallResponse>(), hex("4B 08 01"), "invalid varint"},

    // UTF-8.
    {"CallIdNotUtf8", as<rt::EnqueueRemoteCallResponse>(), ld(1, "\xFF"),
     std::string("EnqueueRemoteCallResponse.call_id: ") + kNotUtf8},
    {"ExceptionKindNotUtf8", as<rt::PollRemoteCallResponse>(), ld(4, hex("BA 06 03") + ld(1, "\xFF")),
     std::string("ZorbeException.kind: ZorbeError.exception: PollRemoteCallResponse.errors: ") +
         kNotUtf8},
    {"MapValueNotUtf8", as<sv::GetInternalWorkingTokenResponse>(), ld(5, ld(2, "\xFF")),
     std::string("GetInternalWorkingTokenResponse.environment_id_to_name: ") + kNotUtf8},
    {"MapKeyNotUtf8", as<sv::GetInternalWorkingTokenResponse>(), ld(3, ld(1, "\xC0\x80")),
     std::string("GetInternalWorkingTokenResponse.engines: ") + kNotUtf8},
    {"VolumeInfoName", as<vo::CreateVolumeResponse>(), ld(1, ld(2, "\xFF")),
     std::string("VolumeInfo.name: CreateVolumeResponse.volume: ") + kNotUtf8},
    {"RefInfoName", as<vo::CreateRefResponse>(), ld(1, ld(1, "\xFF")),
     std::string("RefInfo.name: CreateRefResponse.ref: ") + kNotUtf8},
    {"OneofMembersNamedByOneof", as<vo::GetFileResponse>(), ld(5, ld(1, ld(4, "\xFF"))),
     std::string("SignedChunkRef.hash: ChunkedFileContent.chunks: GetFileResponse.content: ") +
         kNotUtf8},
    {"InlineHash", as<vo::ContentRef>(), ld(2, ld(2, "\xFF")),
     std::string("InlineFileContent.hash: ContentRef.content: ") + kNotUtf8},
    {"UploadUrlsNamedAsOnTheWire", as<vo::RequestUploadURLsResponse>(), ld(1, ld(1, "\xFF")),
     std::string("UploadUrlItem.object_key: RequestUploadUrLsResponse.urls: ") + kNotUtf8},
    {"TenFieldsDeep", as<vo::CommitVersionResponse>(), deep_bad_chunk_hash(),
     std::string("ChunkRef.hash: ChunkedContentRef.chunks: ContentRef.content: "
                 "RegularFileNode.content: FileNode.node: PathFileDelta.node: "
                 "PathDeltaList.upserts: CommitIntent.deltas: CommitStatus.intent: "
                 "CommitVersionResponse.status: ") +
         kNotUtf8},
    {"OptionalRefNotUtf8", as<vo::CommitVersionResponse>(), ld(1, ld(7, ld(3, "\xFF"))),
     std::string("CommitIntent.ref: CommitStatus.intent: CommitVersionResponse.status: ") +
         kNotUtf8},
    {"Surrogate", as<rt::EnqueueRemoteCallResponse>(), ld(1, "\xED\xA0\x80"),
     std::string("EnqueueRemoteCallResponse.call_id: ") + kNotUtf8},
    {"AboveLastCodePoint", as<rt::EnqueueRemoteCallResponse>(), ld(1, "\xF4\x90\x80\x80"),
     std::string("EnqueueRemoteCallResponse.call_id: ") + kNotUtf8},
    {"TruncatedSequence", as<rt::EnqueueRemoteCallResponse>(), ld(1, "a\xE2\x82"),
     std::string("EnqueueRemoteCallResponse.call_id: ") + kNotUtf8},
    // The first fault in byte order is the one reported.
    {"FirstFaultWins", as<rt::PollRemoteCallResponse>(), ld(3, "\xFF") + hex("0E"),
     std::string("PollRemoteCallResponse.cursor: ") + kNotUtf8},
};

class DecodeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrorTest, NamesTheFirstFault) {
  const ErrorCase& c = GetParam();
  auto result = c.decode(c.bytes);
  // Calling error() on an expected that holds a value is undefined, so the test has to stop here
  // if a malformed input was accepted.
  ASSERT_FALSE(result.has_value());
  // Compares the whole text, so a changed prefix, separator or order of the chain fails too. The
  // prefix is common to the rows and is added here once.
  EXPECT_EQ(result.error().to_string(), "failed to decode Protobuf message: " + c.expected);
}

// The lambda makes the row name part of the test name, so a failure reads
// Table/DecodeErrorTest.NamesTheFirstFault/TagZero instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Table, DecodeErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the limit whose rejecting side is in the table: 100 levels pass, 101 fail.
// The outermost message takes no level itself, which is why 100 groups may stand directly in it.
TEST(DecodeLimits, HundredLevelsAreAllowed) {
  EXPECT_TRUE(decode<rt::PollRemoteCallResponse>(groups(100)).has_value());
  // One level taken by the nested message, 99 by groups inside it.
  auto m = decode<vo::ListFilesResponse>(ld(1, groups(99)));
  // The text streamed behind the assertion is evaluated on failure alone, so error() is not called
  // on a decoded value.
  ASSERT_TRUE(m.has_value()) << m.error();
  // The groups are skipped, yet the message around them still counts as one element of the list.
  EXPECT_EQ(m->files_size(), 1);
  // A map entry is a level too.
  auto purge = decode<rt::PurgeQueueResponse>(ld(1, ld(1, "f") + groups(99)));
  ASSERT_TRUE(purge.has_value()) << purge.error();
  // The key stands before the 99 groups, so finding it shows that the entry was kept after they
  // were skipped. The entry has no value field, and the missing value does not drop it.
  EXPECT_EQ(purge->items_removed_by_function().count("f"), 1u);
}

// Padding as such is accepted: the low seven bits of 88 give 8, which is field 1 with type 0, and
// the four bytes after it add zero bits. One byte more is refused, as KeyPaddedToSixBytes shows.
TEST(DecodeLimits, KeyOfFiveBytesIsAllowed) {
  // Field 1 (status) as a varint, its key padded to the longest form allowed.
  auto m = decode<rt::PollRemoteCallResponse>(hex("88 80 80 80 00 01"));
  ASSERT_TRUE(m.has_value()) << m.error();
  // The value is the 01 right after the key, so reading 1 also shows that the padding was consumed
  // to its end.
  EXPECT_EQ(static_cast<int>(m->status()), 1);
}

// Counterpart of LengthPaddedToSixBytes: 82 carries the 2 and 80 80 80 00 add zero bits, so two
// bytes of text follow.
TEST(DecodeLimits, LengthOfFiveBytesIsAllowed) {
  // call_id, its length 2 padded to the longest form allowed.
  auto m = decode<rt::EnqueueRemoteCallResponse>(hex("0A 82 80 80 80 00") + "ab");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->call_id(), "ab");
}

// Checks the parts of the error, where the table checks the joined text.
TEST(DecodeError, PathIsInnermostFirst) {
  auto m = decode<vo::CreateRefResponse>(ld(1, ld(1, "\xFF")));
  ASSERT_FALSE(m.has_value());
  // The step for the field holding the bad text comes first and the field of the outer message
  // last, the same order in which to_string prints them.
  const std::vector<DecodeError::Step> expected = {{"RefInfo", "name"}, {"CreateRefResponse", "ref"}};
  EXPECT_EQ(m.error().path, expected);
  EXPECT_EQ(m.error().description, kNotUtf8);
  // The std::format support and to_string must agree, so that callers get the same text by either
  // way.
  EXPECT_EQ(std::format("{}", m.error()), m.error().to_string());
}

}  // namespace
}  // namespace zorbe::protos
