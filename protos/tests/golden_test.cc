// Byte-exact writing and reading of the protocol messages: every request the
// client builds must produce the service's bytes, and every answer must read
// back with presence, oneof and map semantics intact.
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
using testing::text_of;
using testing::ld;
using testing::to_hex;
using testing::varint;
namespace rt = zorbe::runtime::v1;
namespace sv = zorbe::server::v1;
namespace vo = zorbe::volume::v2;

// Gives a reference with just the name set. For "v" its body is 12 01 76, and inside a request
// whose volume is field 1 it becomes 0A 03 12 01 76, the opening bytes of many rows below.
vo::VolumeRef volume_named(const char* name) {
  vo::VolumeRef ref;
  ref.set_name(name);
  return ref;
}

// ---- Writing ----------------------------------------------------------------

struct WriteCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  // Builds and encodes the message when called. Taking no argument and returning a string hides
  // the message type, so one array can hold rows for all of them.
  std::function<std::string()> write;
  // Hex digits with spaces for reading. An empty text means that the message must encode to no
  // bytes at all, which is how absent and default fields show up.
  const char* expected;
};

// M has to be named in the row, since it cannot be deduced from a lambda whose parameter is auto&.
// The name also fixes the type that auto becomes.
template <typename M>
std::function<std::string()> writes(std::function<void(M&)> build) {
  // Captures build by copy, because the returned function outlives this call and a reference would
  // dangle by the time the test runs.
  return [build] {
    // A fresh message per call, so a field is present just when the row touched it.
    M m;
    build(m);
    return text_of(encode(m));
  };
}

// The rows pin down which fields are written at their default value. A field with presence is
// written once it was set, even to zero or empty, while a field without presence is left out at
// its default. Mixing the two up changes what a request says, as the pairs of rows with and
// without the field show.
const WriteCase kWriteCases[] = {
    // Remote-call requests.
    {"EnqueueWithEmptyPayload", writes<rt::EnqueueRemoteCallRequest>([](auto& m) {
       m.set_function_name("f");
       // Setting the empty payload still chooses it, so input is written as 12 02 0A 00: field 2,
       // two bytes long, holding field 1 with length zero.
       m.mutable_input()->set_input_ipc("");
     }),
     "0A 01 66 12 02 0A 00"},
    {"EnqueueWithNothingButEmptyPayload", writes<rt::EnqueueRemoteCallRequest>([](auto& m) {
       // Also creates input on the way; function_name was not touched and leaves no bytes.
       m.mutable_input()->set_input_ipc("");
     }),
     "12 02 0A 00"},
    {"PollWithoutCursor", writes<rt::PollRemoteCallRequest>([](auto& m) { m.set_call_id("c"); }),
     "0A 01 63"},
    {"PurgeAll", writes<rt::PurgeQueueRequest>([](auto& m) { m.set_all(true); }), "10 01"},
    {"PurgeAllFalseIsStillWritten",
     writes<rt::PurgeQueueRequest>([](auto& m) { m.set_all(false); }), "10 00"},
    {"PurgeEmptyFunctionName",
     writes<rt::PurgeQueueRequest>([](auto& m) { m.set_function_name(""); }), "0A 00"},
    {"CallFunctionEmptyChunk", writes<rt::CallFunctionRequest>([](auto& m) {
       m.set_function_name("f");
       // Unlike the payload of the enqueue request, this input_ipc has no presence, so an empty
       // chunk writes nothing and function_name is all that remains.
       m.set_input_ipc("");
     }),
     "0A 01 66"},

    // Auth.
    {"PermissionsPacked", writes<sv::GetInternalWorkingTokenRequest>([](auto& m) {
       // Repeated numbers share one key and one length: 0A, then 02 for two bytes, then 01 and 28,
       // which is 40. An empty list writes no key either, as the next row shows.
       m.add_requested_permissions(1);
       m.add_requested_permissions(40);
     }),
     "0A 02 01 28"},
    {"NoPermissions", writes<sv::GetInternalWorkingTokenRequest>([](auto&) {}), ""},

    // Volume references and selectors.
    {"VolumeRefByName",
     writes<vo::ListRefsRequest>([](auto& m) { *m.mutable_volume() = volume_named("v"); }),
     "0A 03 12 01 76"},
    {"VolumeRefEmptyIsWritten",
     writes<vo::ListRefsRequest>([](auto& m) { m.mutable_volume(); }), "0A 00"},
    {"DeleteVolumeSameBytesAsListRefs",
     writes<vo::DeleteVolumeRequest>([](auto& m) { *m.mutable_volume() = volume_named("v"); }),
     "0A 03 12 01 76"},
    {"SelectorVersionZero",
     writes<vo::GetFileRequest>([](auto& m) { m.mutable_version()->set_version_id(0); }),
     "1A 02 10 00"},
    {"SelectorEmptyRefName",
     writes<vo::GetFileRequest>([](auto& m) { m.mutable_version()->set_ref_name(""); }),
     "1A 02 0A 00"},
    {"SelectorWithoutMember",
     writes<vo::GetFileRequest>([](auto& m) { m.mutable_version(); }), "1A 00"},

    // Volume service requests.
    {"ListFilesPlain",
     writes<vo::ListFilesRequest>([](auto& m) { *m.mutable_volume() = volume_named("v"); }),
     "0A 03 12 01 76"},
    {"ListFilesRecursive", writes<vo::ListFilesRequest>([](auto& m) {
       *m.mutable_volume() = volume_named("v");
       // Key 18 is field 3 as a varint. The plain row above leaves the flag unset and ends after
       // the volume.
       m.set_recursive(true);
     }),
     "0A 03 12 01 76 18 01"},
    {"GetFileAtVersion", writes<vo::GetFileRequest>([](auto& m) {
       *m.mutable_volume() = volume_named("v");
       m.set_path("a");
       // The selector is a message of its own: 1A is field 3, 02 its length, and 10 05 the version
       // inside it.
       m.mutable_version()->set_version_id(5);
     }),
     "0A 03 12 01 76 12 01 61 1A 02 10 05"},
    {"GetFileFollowUpAtVersionZero", writes<vo::GetFileRequest>([](auto& m) {
       *m.mutable_volume() = volume_named("v");
       m.set_path("a");
       // Version zero has to stay visible as 10 00. If it were dropped, the selector would shrink
       // to 1A 00, the bytes of SelectorWithoutMember, and name no version.
       m.mutable_version()->set_version_id(0);
     }),
     "0A 03 12 01 76 12 01 61 1A 02 10 00"},
    {"GetCommitStatus", writes<vo::GetCommitStatusRequest>([](auto& m) {
       *m.mutable_volume() = volume_named("v");
       m.set_commit_id("c");
     }),
     "0A 03 12 01 76 12 01 63"},
    {"ListVolumesNegativeLimit",
     writes<vo::ListVolumesRequest>([](auto& m) { m.set_limit(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"ListVolumesKindZeroGiven",
     writes<vo::ListVolumesRequest>([](auto& m) { m.set_volume_kind(vo::VOLUME_KIND_UNSPECIFIED); }),
     "20 00"},
    {"ListVolumesNoKind", writes<vo::ListVolumesRequest>([](auto& m) { m.set_cursor("c"); }),
     "12 01 63"},
    {"ListVersionsEmptyRefName",
     writes<vo::ListVolumeVersionsRequest>([](auto& m) { m.set_ref_name(""); }), "22 00"},
    {"ListVersionsNoRefName",
     writes<vo::ListVolumeVersionsRequest>([](auto& m) { m.set_limit(2); }), "10 02"},
    {"CreateVolumeNoKind", writes<vo::CreateVolumeRequest>([](auto& m) { m.set_name("v"); }),
     "0A 01 76"},
    {"CreateVolumeSourceCode", writes<vo::CreateVolumeRequest>([](auto& m) {
       m.set_name("v");
       // Enum value 1 in field 2, giving 10 01. CreateVolumeNoKind shows the same request without
       // it.
       m.set_volume_type(vo::VOLUME_KIND_SOURCE_CODE);
     }),
     "0A 01 76 10 01"},
    {"CreateRefFromVersionZeroIsAbsent", writes<vo::CreateRefRequest>([](auto& m) {
       *m.mutable_volume() = volume_named("v");
       m.set_name("b");
       // This field has no presence, so zero leaves no trace and the bytes equal those of a
       // request that never set it. base_version_id in CommitIntent behaves the other way round.
       m.set_from_version_id(0);
     }),
     "0A 03 12 01 76 12 01 62"},

    // File tree and content references.
    {"RegularNodeWithBareContentRef",
     writes<vo::FileNode>([](auto& m) { m.mutable_regular()->mutable_content(); }),
     "12 02 0A 00"},
    {"RegularNodeWithEmptyContent", writes<vo::FileNode>([](auto& m) {
       // Calling mutable_empty selects that member although nothing is put in it. The lengths
       // shrink inwards: 12 04 for the node, 0A 02 for the content, 0A 00 for the empty member.
       // Without the call the result is the 12 02 0A 00 of the row above.
       m.mutable_regular()->mutable_content()->mutable_empty();
     }),
     "12 04 0A 02 0A 00"},
    {"DirectoryNode", writes<vo::FileNode>([](auto& m) { m.mutable_directory(); }), "1A 00"},
    {"SymlinkWithEmptyTarget", writes<vo::FileNode>([](auto& m) { m.mutable_symlink(); }),
     "22 00"},
    {"MetadataModeZero", writes<vo::FileMetadata>([](auto& m) { m.set_mode(0); }), "08 00"},
    {"MetadataAllAbsent", writes<vo::FileMetadata>([](auto&) {}), ""},
    {"NodeWithEmptyMetadata", writes<vo::FileNode>([](auto& m) {
       // Merely asking for the mutable message makes it present, so it is written with length zero
       // as 0A 00.
       m.mutable_metadata();
       m.mutable_directory();
     }),
     "0A 00 1A 00"},
    {"MetadataEveryFieldAtZero", writes<vo::FileMetadata>([](auto& m) {
       // All four fields have presence, so zeros are written. Three of them are varints with value
       // 00; updated_at is a message, so its 12 00 is a length of zero.
       m.set_mode(0);
       m.mutable_updated_at();
       m.set_uid(0);
       m.set_gid(0);
     }),
     "08 00 12 00 18 00 20 00"},
    {"ChunkRefSizeBeforeOffset", writes<vo::ChunkRef>([](auto& m) { m.set_size(5); }), "18 05"},
    {"PackEntryRefOffsetBeforeSize", writes<vo::PackEntryRef>([](auto& m) { m.set_offset(5); }),
     "18 05"},
    {"UploadedObjectKindThree",
     writes<vo::UploadedObjectReference>([](auto& m) { m.set_kind(vo::OBJECT_KIND_COMMIT_DELTAS); }),
     "20 03"},
    {"UploadedObjectKindZero",
     writes<vo::UploadedObjectReference>([](auto& m) { m.set_kind(vo::OBJECT_KIND_UNSPECIFIED); }),
     ""},

    // Commit intents and deltas.
    {"IntentOnlyEmptyRef", writes<vo::CommitIntent>([](auto& m) { m.set_ref(""); }), "1A 00"},
    {"IntentBaseVersionZero", writes<vo::CommitIntent>([](auto& m) {
       m.set_ref("");
       // Zero is a real base here and is written as 20 00. IntentOnlyEmptyRef leaves the field
       // alone and ends after 1A 00.
       m.set_base_version_id(0);
     }),
     "1A 00 20 00"},
    {"IntentEmptyPathDeltas",
     writes<vo::CommitIntent>([](auto& m) { m.mutable_path_deltas(); }), "42 00"},
    {"IntentEmptyInodeDeltas",
     writes<vo::CommitIntent>([](auto& m) { m.mutable_inode_deltas(); }), "4A 00"},
    {"IntentDefaultDeltasObject",
     writes<vo::CommitIntent>([](auto& m) { m.mutable_deltas_object(); }), "52 00"},
    // Set last-to-first: the output must still be in field-number order.
    {"IntentFieldsInNumberOrder", writes<vo::CommitIntent>([](auto& m) {
       // Field 8, set first and yet written last, as 42 00.
       m.mutable_path_deltas();
       m.set_author("a");
       // Adds one element whose kind is its sole field: 32 is field 6, 02 the length, and 20 01
       // the kind.
       m.add_uploaded_object_references()->set_kind(vo::OBJECT_KIND_CONTENT);
       m.set_base_sequence_number(7);
       // Stands between ref and the sequence number in the output as 20 00, so the row also covers
       // a zero with presence among other fields.
       m.set_base_version_id(0);
       m.set_ref("main");
       m.set_commit_id("c");
       *m.mutable_volume() = volume_named("v");
     }),
     "0A 03 12 01 76 12 01 63 1A 04 6D 61 69 6E 20 00 28 07 32 02 20 01 3A 01 61 42 00"},
    {"UpsertWithoutNode", writes<vo::PathFileDelta>([](auto& m) {
       // The node, field 2, stays unset, so the output goes from field 1 straight to 18 01, the
       // mode in field 3.
       m.set_path("a");
       m.set_mode(1);
     }),
     "0A 01 61 18 01"},
    {"RemoveNotRecursive", writes<vo::PathRemoveDelta>([](auto& m) { m.set_path("a"); }),
     "0A 01 61"},
    {"RemoveRecursive", writes<vo::PathRemoveDelta>([](auto& m) {
       m.set_path("a");
       // Writes 10 01. Left at false, the flag disappears, as in RemoveNotRecursive.
       m.set_recursive(true);
     }),
     "0A 01 61 10 01"},
    {"RemovedInodesPacked", writes<vo::InodeDeltaList>([](auto& m) {
       m.add_removed_inodes(1);
       // 300 takes two bytes, AC 02: the low seven bits are 44 and 2 * 128 is 256. With the single
       // byte for 1 the packed length is 03.
       m.add_removed_inodes(300);
     }),
     "1A 03 01 AC 02"},
    {"DeltasObjectFrameWithoutMember", [] { return text_of(encode_length_delimited(vo::CommitDeltasObject())); },
     "00"},
    {"DeltasObjectFrameWithEmptyPathDeltas",
     [] {
       vo::CommitDeltasObject m;
       // Selects the member, so the body is 0A 00. The frame puts its length 02 in front without
       // any key; with no member selected the body is empty and the frame is the single byte 00.
       m.mutable_path_deltas();
       return text_of(encode_length_delimited(m));
     },
     "02 0A 00"},
};

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, ProducesGoldenBytes) {
  // Both sides go through to_hex, so a failure prints readable bytes, and the spacing used in the
  // table cannot cause a mismatch.
  EXPECT_EQ(to_hex(GetParam().write()), to_hex(hex(GetParam().expected)));
}

// ReadTest uses the same prefix, Golden; the differing fixture names keep the two sets of tests
// apart.
INSTANTIATE_TEST_SUITE_P(Golden, WriteTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reading ----------------------------------------------------------------

struct ReadCase {
  const char* name;
  // A std::string, because the bytes may contain zeros. An empty one is a valid input too and
  // stands for a message with all fields absent.
  std::string bytes;
  // Decodes the bytes and checks the result. Like the write side, it hides the message type from
  // the table.
  std::function<void(std::string_view)> check;
};

// Wraps a check of a decoded M into a function of raw bytes, so a row just states what it expects
// of the message. As in writes, M has to be named by the row.
template <typename M>
std::function<void(std::string_view)> reads(std::function<void(const M&)> check) {
  return [check](std::string_view bytes) {
    auto m = decode<M>(bytes);
    // A fatal assertion returns from the lambda, which must therefore return void. It keeps check
    // from dereferencing an expected that holds an error.
    ASSERT_TRUE(m.has_value()) << m.error();
    check(*m);
  };
}

// The rows cover four rules of reading: absent fields give defaults, fields with presence tell
// zero from absent, a repeated occurrence replaces a scalar but merges a message, and the last
// member seen of a oneof replaces a different earlier one.
const ReadCase kReadCases[] = {
    {"EmptyPollAnswerIsAllDefaults", "", reads<rt::PollRemoteCallResponse>([](const auto& m) {
       EXPECT_EQ(m.status(), 0);
       EXPECT_EQ(m.results_size(), 0);
       EXPECT_EQ(m.cursor(), "");
       EXPECT_EQ(m.errors_size(), 0);
     })},
    {"UnknownStatusKept", hex("08 07"),
     reads<rt::PollRemoteCallResponse>([](const auto& m) { EXPECT_EQ(m.status(), 7); })},
    {"ResultsInOrder", ld(2, ld(1, "a")) + ld(2, "") + ld(2, ld(1, "c")),
     reads<rt::PollRemoteCallResponse>([](const auto& m) {
       // The size is asserted fatally because the lines after it index into the list.
       ASSERT_EQ(m.results_size(), 3);
       EXPECT_EQ(m.results(0).feather_stream(), "a");
       // The element with an empty body keeps its place between the other two.
       EXPECT_EQ(m.results(1).feather_stream(), "");
       EXPECT_EQ(m.results(2).feather_stream(), "c");
     })},
    {"UnknownFieldsOfEveryWireTypeSkipped",
     hex("48 01") + hex("51 01 02 03 04 05 06 07 08") + ld(11, "xy") +
         hex("63 08 01 6B 12 00 6C 64") + hex("6D 01 02 03 04") + hex("08 02") +
         hex("F8 FF FF FF 0F 05"),
     reads<rt::PollRemoteCallResponse>([](const auto& m) {
       // The known status stands near the end, after a varint, a fixed64, a length-delimited
       // field, group 12 with group 13 nested in it, and a fixed32. Reading 2 shows that each was
       // skipped by its exact length. The last key, F8 FF FF FF 0F, is 0xFFFFFFF8, the highest
       // field number 536870911 as a varint.
       EXPECT_EQ(m.status(), 2);
       // Encoding again gives the status alone, so nothing skipped is carried along.
       EXPECT_EQ(text_of(encode(m)), hex("08 02")) << "unknown fields must not be kept";
     })},
    {"LastScalarWins", ld(1, "a") + ld(1, "b"),
     reads<rt::EnqueueRemoteCallResponse>([](const auto& m) { EXPECT_EQ(m.call_id(), "b"); })},
    {"MapLaterEntryWins", ld(1, ld(1, "f") + hex("10 01")) + ld(1, ld(1, "f") + hex("10 02")),
     reads<rt::PurgeQueueResponse>([](const auto& m) {
       // The two entries share the key "f", so they collapse into one, and the second value
       // stands.
       ASSERT_EQ(m.items_removed_by_function().size(), 1u);
       EXPECT_EQ(m.items_removed_by_function().at("f"), 2u);
     })},
    {"MapEntryMissingKeyOrValue", ld(1, hex("10 05")) + ld(1, ld(1, "g")),
     reads<rt::PurgeQueueResponse>([](const auto& m) {
       // An entry without a key is filed under the empty string, and one without a value gets
       // zero; neither is dropped.
       EXPECT_EQ(m.items_removed_by_function().at(""), 5u);
       EXPECT_EQ(m.items_removed_by_function().at("g"), 0u);
     })},
    {"ExceptionPresentWhenEmpty", ld(4, hex("BA 06 00")),
     reads<rt::PollRemoteCallResponse>([](const auto& m) {
       ASSERT_EQ(m.errors_size(), 1);
       // BA 06 is 826, which is field 103 with type 2. Its length of zero still makes the
       // exception present, while the two other optional fields stay absent.
       EXPECT_TRUE(m.errors(0).has_exception());
       EXPECT_EQ(m.errors(0).exception().kind(), "");
       EXPECT_FALSE(m.errors(0).has_display_primary_key());
       EXPECT_FALSE(m.errors(0).has_resolver());
     })},
    {"OptionalTextPresentWhenEmpty", ld(4, hex("AA 06 00") + ld(3, "boom")),
     reads<rt::PollRemoteCallResponse>([](const auto& m) {
       ASSERT_EQ(m.errors_size(), 1);
       // AA 06 is field 101, again with length zero. Presence comes from the key having been read,
       // not from the text.
       EXPECT_TRUE(m.errors(0).has_display_primary_key());
       EXPECT_FALSE(m.errors(0).has_exception());
       EXPECT_EQ(m.errors(0).message(), "boom");
     })},
    {"Int32KeepsLowBits", ld(4, hex("08") + varint((1ull << 32) + 3)),
     reads<rt::PollRemoteCallResponse>([](const auto& m) { EXPECT_EQ(m.errors(0).code(), 3); })},
    {"TokenWithoutExpiry", ld(1, "t"),
     reads<sv::GetInternalWorkingTokenResponse>([](const auto& m) {
       EXPECT_EQ(m.access_token(), "t");
       // An answer without the field must stay distinguishable from an expiry at second zero.
       EXPECT_FALSE(m.has_expires_at());
     })},
    {"TokenExpiryNegativeSeconds", ld(2, hex("08 FF FF FF FF FF FF FF FF FF 01")),
     reads<sv::GetInternalWorkingTokenResponse>([](const auto& m) {
       ASSERT_TRUE(m.has_expires_at());
       // The ten-byte varint is 64 one bits, which read as a signed number is -1.
       EXPECT_EQ(m.expires_at().seconds(), -1);
     })},
    {"TokenMapsRead", ld(3, ld(1, "k") + ld(2, "v")) + ld(5, ld(1, "e") + ld(2, "n")),
     reads<sv::GetInternalWorkingTokenResponse>([](const auto& m) {
       EXPECT_EQ(m.engines().at("k"), "v");
       EXPECT_EQ(m.environment_id_to_name().at("e"), "n");
     })},
    {"FileModeZeroPresent", ld(1, hex("18 00")), reads<vo::ListFilesResponse>([](const auto& m) {
       ASSERT_EQ(m.files_size(), 1);
       // 18 00 sets field 3 to zero. has_mode is what separates this from the next row, where the
       // mode is missing.
       EXPECT_TRUE(m.files(0).has_mode());
       EXPECT_EQ(m.files(0).mode(), 0u);
     })},
    {"FileModeAbsent", ld(1, ld(1, "p")), reads<vo::ListFilesResponse>([](const auto& m) {
       EXPECT_FALSE(m.files(0).has_mode());
     })},
    {"ListedVolumeKindZeroPresent", ld(1, hex("28 00")) + ld(1, ""),
     reads<vo::ListVolumesResponse>([](const auto& m) {
       // The first volume carries 28 00 and the second is empty, so one answer covers both zero
       // and absent.
       EXPECT_TRUE(m.volumes(0).has_volume_kind());
       EXPECT_FALSE(m.volumes(1).has_volume_kind());
     })},
    {"ParentIdsZeroPresentOrAbsent", ld(1, hex("18 00")) + ld(1, ""),
     reads<vo::ListVolumeVersionsResponse>([](const auto& m) {
       EXPECT_TRUE(m.versions(0).has_parent_id());
       EXPECT_FALSE(m.versions(1).has_parent_id());
     })},
    {"RefParentZeroPresent", ld(1, hex("30 00")) + ld(1, ""),
     reads<vo::ListRefsResponse>([](const auto& m) {
       EXPECT_TRUE(m.refs(0).has_parent_version_id());
       EXPECT_FALSE(m.refs(1).has_parent_version_id());
     })},
    {"PassThroughNumbersUnchanged",
     ld(1, hex("20 07")) + ld(1, hex("20 FF FF FF FF FF FF FF FF FF 01")),
     reads<vo::GetVolumeResponse>([](const auto& m) {
       // Two occurrences of `volume` merge; the later access_mode wins.
       EXPECT_EQ(m.volume().access_mode(), -1);
     })},
    {"FileKindSeven", ld(1, hex("28 07")),
     reads<vo::GetFileResponse>([](const auto& m) { EXPECT_EQ(m.file().kind(), 7); })},
    {"NestedMessageOccurrencesMerge", ld(1, ld(1, "a")) + ld(1, ld(2, "b")),
     reads<vo::GetVolumeResponse>([](const auto& m) {
       // Each occurrence carries one field, and the second adds the name without erasing the
       // volume_id from the first.
       EXPECT_EQ(m.volume().volume_id(), "a");
       EXPECT_EQ(m.volume().name(), "b");
     })},
    {"AlreadyExistsAnyNonZero", ld(1, hex("10 02")),
     reads<vo::RequestUploadURLsResponse>([](const auto& m) { EXPECT_TRUE(m.urls(0).already_exists()); })},
    {"DeleteRefAnswerWithFields", ld(1, "x") + hex("10 01"),
     reads<vo::DeleteRefResponse>([](const auto&) {})},
    {"DeleteVolumeEmptyAnswer", "", reads<vo::DeleteVolumeResponse>([](const auto&) {})},
    {"GetFileInlineThenChunked", ld(3, "abc") + ld(5, ld(1, ld(1, "u"))),
     reads<vo::GetFileResponse>([](const auto& m) {
       // The inline member comes first and is replaced, because both belong to one oneof and the
       // later one holds.
       ASSERT_TRUE(m.has_chunked());
       EXPECT_EQ(m.chunked().chunks_size(), 1);
     })},
    {"GetFileChunkedTwiceAppends", ld(5, ld(1, ld(1, "u1"))) + ld(5, ld(1, ld(1, "u2"))),
     reads<vo::GetFileResponse>([](const auto& m) {
       // Here both occurrences are the same member, so they merge instead of replacing each other,
       // and the repeated chunks are appended in input order.
       ASSERT_EQ(m.chunked().chunks_size(), 2);
       EXPECT_EQ(m.chunked().chunks(0).signed_download_uri(), "u1");
       EXPECT_EQ(m.chunked().chunks(1).signed_download_uri(), "u2");
     })},
    {"GetFilePackedWithoutEntry", ld(4, ""), reads<vo::GetFileResponse>([](const auto& m) {
       ASSERT_TRUE(m.has_packed());
       // Length zero is enough to select packed, but the pack inside it is still absent and has to
       // be tested for separately.
       EXPECT_FALSE(m.packed().has_pack());
     })},
    {"ContentRefChunkedThenPacked", ld(3, ld(3, ld(1, "k"))) + ld(4, ld(1, "h")),
     reads<vo::ContentRef>([](const auto& m) {
       // The earlier chunked member is given up although it had content.
       ASSERT_TRUE(m.has_packed());
       EXPECT_EQ(m.packed().hash(), "h");
     })},
    {"SymlinkTargetIsBytes", ld(4, ld(1, "\xFF")),
     reads<vo::FileNode>([](const auto& m) { EXPECT_EQ(m.symlink().target(), "\xFF"); })},
    {"MetadataUidKeepsLowBits", hex("18") + varint((1ull << 32) + 5),
     reads<vo::FileMetadata>([](const auto& m) { EXPECT_EQ(m.uid(), 5u); })},
    {"RemovedInodesUnpacked", hex("18 01 18 AC 02"), reads<vo::InodeDeltaList>([](const auto& m) {
       // The numbers come one key at a time, 18 01 and 18 AC 02, where the writer would pack them.
       // Both forms have to read as the same list.
       ASSERT_EQ(m.removed_inodes_size(), 2);
       EXPECT_EQ(m.removed_inodes(0), 1u);
       EXPECT_EQ(m.removed_inodes(1), 300u);
     })},
    {"CommitResultSevenKept", ld(1, hex("18 07")),
     reads<vo::CommitVersionResponse>([](const auto& m) { EXPECT_EQ(m.status().result(), 7); })},
    {"StatusIntentWithInodeDeltas",
     ld(1, ld(7, ld(9, ld(1, hex("08 01") + ld(2, hex("1A 00"))) + hex("1A 01 02") +
                           ld(5, ld(1, hex("08 01")) + hex("18 03"))))),
     reads<vo::GetCommitStatusResponse>([](const auto& m) {
       // The input nests status, intent and inode deltas as fields 1, 7 and 9. Inside are inode 1
       // with a directory node, the packed list 1A 01 02 holding one inode, and a moved entry with
       // parent 1 and child 3.
       const auto& d = m.status().intent().inode_deltas();
       ASSERT_EQ(d.updated_inodes_size(), 1);
       EXPECT_TRUE(d.updated_inodes(0).node().has_directory());
       EXPECT_EQ(d.removed_inodes(0), 2u);
       EXPECT_EQ(d.moved_dirents(0).from().parent_ino(), 1u);
       EXPECT_EQ(d.moved_dirents(0).child_ino(), 3u);
     })},
    {"ValidUtf8Accepted", ld(1, "\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xEE\x80\x80"),
     reads<rt::EnqueueRemoteCallResponse>([](const auto& m) { EXPECT_EQ(m.call_id().size(), 14u); })},
    {"LargestVarint", hex("10 FF FF FF FF FF FF FF FF FF 01"),
     reads<vo::RefInfo>([](const auto& m) { EXPECT_EQ(m.version_id(), ~0ull); })},
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

// The row does both the decoding and the checking, so a failed assertion inside its lambda marks
// this test as failed.
TEST_P(ReadTest, ReadsGoldenBytes) { GetParam().check(GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Golden, ReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A value read back from a commit status is written again without the fields
// the service added that this client does not know.
TEST(RoundTrip, DecodedIntentWritesNoUnknownFields) {
  // F8 07 is 1016, field 127 as a varint, with value 1. It is put in twice, in the intent and in
  // the upsert two messages further in, so dropping it at the top level alone would not pass.
  const std::string intent = ld(2, "c") + hex("F8 07 01") + ld(8, ld(1, ld(1, "p") + hex("F8 07 01")));
  auto status = decode<vo::CommitVersionResponse>(ld(1, ld(7, intent)));
  ASSERT_TRUE(status.has_value()) << status.error();
  // The intent is encoded by itself, without the status around it, and must equal the same input
  // built without the two extra fields.
  EXPECT_EQ(to_hex(text_of(encode(status->status().intent()))),
            to_hex(ld(2, "c") + ld(8, ld(1, ld(1, "p")))));
}

// libprotobuf complains on stderr about text that is not UTF-8; inside the
// user's process it must stay quiet.
TEST(Quiet, WritingInvalidTextLogsNothing) {
  rt::EnqueueRemoteCallRequest request;
  request.set_function_name("\xFF");
  ::testing::internal::CaptureStderr();
  // Encoding has to happen between starting the capture and reading it, since serializing is where
  // the complaint would be printed.
  const std::string bytes = text_of(encode(request));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The invalid byte is still written unchanged: staying quiet does not mean refusing or altering
  // the text.
  EXPECT_EQ(to_hex(bytes), "0A 01 FF");
}

TEST(RoundTrip, IntentCopyIsDeep) {
  vo::CommitIntent intent;
  intent.mutable_path_deltas()->add_upserts()->set_path("a");
  vo::CommitIntent copy = intent;
  // Changes the original after the copy was taken, through a list element two levels down. If the
  // copy shared that element, it would now read "b".
  intent.mutable_path_deltas()->mutable_upserts(0)->set_path("b");
  EXPECT_EQ(copy.path_deltas().upserts(0).path(), "a");
}

}  // namespace
}  // namespace zorbe::protos
