// The pack route: next-fit packing under the limit, pack sizes of the
// worked examples, duplicate members, result order by upload completion,
// concurrency bounds, first-failure behaviour, and the regression in which
// a read holding the only signed-URL permit was never driven while the
// planner waited on uploads queued behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "async_fixture.h"
#include "content_fakes.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/testing/temp_dir.h"
#include "content/pack_route.h"
#include "content/upload_content.h"

namespace zorbe::volume {
namespace {

// The size travels beside the source as a separate value, so the two must agree; each caller here
// passes the length of the bytes it put in the source.
PackMemberSource member(std::string path, std::shared_ptr<MemorySource> source, std::uint64_t size) {
  return PackMemberSource{std::move(path), std::move(source), size};
}

// Distinct files: each one's bytes start with its name.
std::vector<PackMemberSource> files(std::initializer_list<std::uint64_t> sizes,
                                    std::vector<std::shared_ptr<MemorySource>>* keep = nullptr) {
  // The content has to differ from file to file because equal members of a pack are stored once,
  // which would shrink the packs the tests measure.
  std::vector<PackMemberSource> out;
  int i = 0;
  for (std::uint64_t size : sizes) {
    std::string name = "f" + std::to_string(i++);
    std::string bytes = name;
    // resize cuts as well as pads, so a size must be at least the length of the name for the
    // contents to stay distinct: with size 1, "f0" and "f1" would both become "f".
    bytes.resize(size, 'x');
    auto source = std::make_shared<MemorySource>(bytes);
    // The kept pointer and the member share one source, so a test can still set delays, permits or
    // failures on it after the members are built, as long as it does so before the plan runs.
    if (keep) keep->push_back(source);
    out.push_back(member(name, source, size));
  }
  return out;
}

// Fixture for planning against a recording sink: plan() drives one run to its end, and the test
// then looks at both the returned plan and the calls left in the sink. Calls pile up over a test,
// so a test that needs a second, separate count makes a sink of its own.
class PackRouteTest : public AsyncFixture {
 protected:
  VolumeResult<PackPlan> plan(std::vector<PackMemberSource> members, std::uint64_t limit, std::uint64_t slots) {
    return run(plan_pack_many(sink, std::move(members), PackSettings{limit, slots}));
  }
  // Gives the byte size of each uploaded pack in the order of the sink's calls, checking on the
  // way that each call carries exactly one object and that it is a pack. Callers plan with one
  // slot, so that this order is also the order in which the packs were filled.
  std::vector<std::uint64_t> pack_sizes() const {
    std::vector<std::uint64_t> out;
    for (const auto& call : sink.calls) {
      EXPECT_EQ(call.size(), 1u);
      EXPECT_TRUE(call[0].is_pack);
      out.push_back(call[0].data->size());
    }
    return out;
  }
  RecordingSink sink;
};

// An empty list is a success with an empty result on both entry points, not an error, and no pack
// holding only a header is uploaded.
TEST_F(PackRouteTest, NoFilesNoRequest) {
  auto got = plan({}, 4194304, 4);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->results.empty());
  EXPECT_TRUE(sink.calls.empty());
  auto uploaded = run(pack_and_upload({}, sink, UploadConfig{}));
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(uploaded->empty());
}

TEST_F(PackRouteTest, OneSmallFileSitsAfterTheHeader) {
  auto got = plan({member("a", std::make_shared<MemorySource>("0123456789"), 10)}, 4194304, 4);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(sink.calls.size(), 1u);
  const PlannedObject& pack = sink.calls[0][0];
  // 100 is a 90-byte header followed by the 10 bytes of content, which is why the entry below has
  // offset 90 and size 10.
  EXPECT_EQ(pack.data->size(), 100u);
  // The literal pins the header's bytes as well as its length: any change to the pack's layout
  // changes this hash, and with it the object key derived from it.
  EXPECT_EQ(pack.hash, "5f45f799a6fab041de4fb5fee5e6880cf4ce35c2eea21d778ec845f304403f17");
  EXPECT_EQ(pack.key, content_object_key(pack.hash));
  ASSERT_EQ(got->results.size(), 1u);
  EXPECT_EQ(got->results[0].first, "a");
  // Two hashes are in play. The outer one covers the member's own bytes, while the one in the
  // entry, like the key, belongs to the whole pack.
  EXPECT_EQ(std::get<PlannedPacked>(got->results[0].second),
            (PlannedPacked{"53b63a6fc8605d0c0ce559317a00177d72adb24d669235e4c914f443a8831ca1",
                           PlannedPackEntry{pack.key, pack.hash, 90, 10}}));
  // The reference counts the whole pack, 100 bytes, not the 10 bytes of the member.
  EXPECT_EQ(got->refs, (std::vector<UploadedRef>{{pack.key, pack.hash, 100, true}}));
}

TEST_F(PackRouteTest, NextFitPackSizes) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> packs;
  };
  // In the first case two members make 4000000 bytes, under 4194304, and the third would make
  // 6000000, so it opens a new pack. In the second, 3000000 + 2000000 is too much, so the first
  // pack closes; the last member would have fitted there with 4000000 in all, but joins the
  // second. Here a pack of one member is 98 bytes larger than its content and a pack of two 162.
  const Case cases[] = {
      {"three of 2 MB", {2000000, 2000000, 2000000}, {4000162, 2000098}},
      {"3, 2, 1 MB: the third does not go back", {3000000, 2000000, 1000000}, {3000098, 3000162}},
  };
  for (const Case& c : cases) {
    // A sink for each case, so that the calls of the first do not count in the second.
    RecordingSink fresh;
    std::vector<PackMemberSource> members;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Each member is filled with a letter of its own; with equal letters and sizes the three
      // members of the first case would be stored as one entry and the sizes below would not hold.
      std::string bytes(c.sizes[i], static_cast<char>('a' + i));
      members.push_back(member("m" + std::to_string(i), std::make_shared<MemorySource>(bytes), c.sizes[i]));
    }
    // With a single slot the packs reach the sink in the order they were filled, so the sizes can
    // be compared as a list.
    auto got = run(plan_pack_many(fresh, std::move(members), PackSettings{4194304, 1}));
    ASSERT_TRUE(got) << c.name;
    std::vector<std::uint64_t> sizes;
    for (const auto& call : fresh.calls) sizes.push_back(call[0].data->size());
    EXPECT_EQ(sizes, c.packs) << c.name;
  }
}

TEST_F(PackRouteTest, IdenticalContentOnceInEachPack) {
  const std::string same(1000, 's');
  std::vector<PackMemberSource> members{member("a", std::make_shared<MemorySource>(same), 1000),
                                        member("b", std::make_shared<MemorySource>(same), 1000),
                                        member("big", std::make_shared<MemorySource>(std::string(1500, 'b')), 1500),
                                        member("c", std::make_shared<MemorySource>(same), 1000)};
  // Under 2200 bytes a and b share one entry; big and then c each need a
  // pack of their own.
  auto got = plan(std::move(members), 2200, 1);
  ASSERT_TRUE(got);
  // The first pack costs 94 bytes over its content, the same as the packs with one member, so the
  // second path sharing the entry adds nothing. The third pack is identical to the first, yet it
  // is uploaded again: sharing works within a pack, not across the run.
  EXPECT_EQ(pack_sizes(), (std::vector<std::uint64_t>{1000 + 94, 1500 + 94, 1000 + 94}));
  std::map<std::string, PlannedPacked> by_path;
  // Looked up by path, since the order of the results depends on when uploads complete.
  for (auto& [path, content] : got->results) by_path[path] = std::get<PlannedPacked>(content);
  EXPECT_EQ(by_path["a"].pack, by_path["b"].pack);
  // c is stored again in a pack of its own, byte for byte the first one.
  EXPECT_EQ(by_path["a"].pack.pack_id, by_path["c"].pack.pack_id);
  EXPECT_NE(by_path["big"].pack.pack_id, by_path["c"].pack.pack_id);
  // The member's hash depends on its content alone, whichever pack holds it.
  EXPECT_EQ(by_path["a"].hash, by_path["c"].hash);
}

TEST_F(PackRouteTest, AMemberAboveTheLimitIsPackedAloneAndTheObjectLimitHolds) {
  auto got = plan(files({50, 500, 50}), 200, 1);
  ASSERT_TRUE(got);
  // The 500-byte member exceeds the limit of 200 and is still accepted, in a pack by itself. The
  // two small ones would fit together with 100 bytes, but the large one between them has closed
  // the first pack. The overhead grows with the member's size: 92 bytes for 50, 94 for 500.
  EXPECT_EQ(pack_sizes(), (std::vector<std::uint64_t>{50 + 88 + 2 * 2, 500 + 88 + 2 * 3, 50 + 88 + 2 * 2}));

  RecordingSink none;
  // The content alone is 90 bytes below the object limit, but sealing adds 98, which puts the pack
  // 8 bytes above it. The pack limit of 100 does not reject the member, so the error can come only
  // from the object limit.
  const std::uint64_t huge = kMaxObjectBytes - 90;  // sealed: 98 bytes more
  auto too_large = run(plan_pack_many(
      none, {member("h", std::make_shared<MemorySource>(std::string(huge, 'h')), huge)}, PackSettings{100, 1}));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            to_volume_error(ContentError::object_too_large(huge + 98, kMaxObjectBytes)));
  // The size is checked before the upload, so the sink never sees the pack.
  EXPECT_TRUE(none.calls.empty());
}

// Members are read through ByteSource::read_into, which a source may serve
// its own way, whatever type it is.
TEST_F(PackRouteTest, ReadsGoThroughReadInto) {
  auto a = std::make_shared<OwnWaySource>("first member");
  auto b = std::make_shared<OwnWaySource>("second");
  auto got = plan({PackMemberSource{"a", a, 12}, PackMemberSource{"b", b, 6}}, 4194304, 2);
  ASSERT_TRUE(got) << got.error().to_string();
  // One read_into call for each member is enough, as each is read whole.
  EXPECT_EQ(a->calls + b->calls, 2);
  ASSERT_EQ(got->results.size(), 2u);
  const SharedBytes second = platform::share_bytes(std::string_view("second"));
  // Both members share one pack, so a single upload completes and the results keep the order of
  // the members within it; index 1 is therefore "b".
  EXPECT_EQ(std::get<PlannedPacked>(got->results[1].second).hash, bytes_hash_hex(*second));
}

TEST_F(PackRouteTest, SettingsClampTheLimitAndSlots) {
  UploadConfig config;
  // Zero is raised to 1 for both settings. A limit of 1 byte is still workable, because a member
  // above the limit gets a pack of its own.
  config.max_pack_bytes = 0;
  config.file_concurrency = 0;
  EXPECT_EQ(pack_settings(config).limit, 1u);
  EXPECT_EQ(pack_settings(config).slots, 1u);
  // One byte above the object limit is cut back to it, since a larger pack could not be stored.
  // The concurrency of 7 passes through unchanged.
  config.max_pack_bytes = kMaxObjectBytes + 1;
  config.file_concurrency = 7;
  EXPECT_EQ(pack_settings(config).limit, kMaxObjectBytes);
  EXPECT_EQ(pack_settings(config).slots, 7u);
}

TEST_F(PackRouteTest, OneSlotReadsAndStoresOneAtATime) {
  std::vector<std::shared_ptr<MemorySource>> sources;
  auto members = files({100, 100, 100, 100}, &sources);
  // The delays keep reads and uploads open long enough for an overlap to show in the peaks;
  // without them a second operation could start and end unnoticed.
  for (auto& s : sources) s->delay_ms = [](Slice) { return 5; };
  sink.delay_ms = [](std::size_t, const auto&) { return 10; };
  auto got = plan(std::move(members), 150, 1);
  ASSERT_TRUE(got);
  // Two members of 100 bytes exceed the limit of 150, so each has its own pack and the four
  // members give four uploads.
  EXPECT_EQ(sink.calls.size(), 4u);
  EXPECT_EQ(sink.gauge.peak, 1);
  for (auto& s : sources) EXPECT_EQ(s->gauge.peak, 1);
}

TEST_F(PackRouteTest, BoundsReadsAndUploadsBySlots) {
  std::vector<std::shared_ptr<MemorySource>> sources;
  auto members = files({100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, &sources);
  for (auto& s : sources) s->delay_ms = [](Slice) { return 10; };
  // Uploads take three times as long as reads, so packs become ready faster than they are stored
  // and the slots fill up. That makes the exact peak of 3 a check that the bound is reached as
  // well as kept.
  sink.delay_ms = [](std::size_t, const auto&) { return 30; };
  auto got = plan(std::move(members), 150, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(sink.calls.size(), 10u);
  EXPECT_EQ(got->results.size(), 10u);
  EXPECT_EQ(sink.gauge.peak, 3);
}

TEST_F(PackRouteTest, ResultsFollowUploadCompletion) {
  // Each file is its own pack; the earlier a pack, the slower its upload.
  sink.delay_ms = [](std::size_t index, const auto&) { return index == 0 ? 400 : index == 1 ? 150 : 5; };
  // Four slots for three packs let all uploads overlap. With fewer, a later pack could have to
  // wait for the slow first one and the order would change.
  auto got = plan(files({100, 100, 100}), 150, 4);
  ASSERT_TRUE(got);
  std::vector<std::string> order;
  for (auto& [path, content] : got->results) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"f2", "f1", "f0"}));
  EXPECT_EQ(got->refs.size(), 3u);
}

TEST_F(PackRouteTest, FirstFailureEndsTheRunAndNothingOutlivesIt) {
  std::vector<std::shared_ptr<MemorySource>> sources;
  auto members = files({100, 100, 100, 100, 100, 100}, &sources);
  sink.fail_call = 1;
  // The second upload fails after 5 ms while the others would take 3 seconds. Returning within 2
  // seconds is possible only if they are cancelled, not waited out.
  sink.delay_ms = [](std::size_t index, const auto&) { return index == 1 ? 5 : 3000; };
  const auto started = std::chrono::steady_clock::now();
  auto got = plan(std::move(members), 150, 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), VolumeClientError::transport("put failed on call 1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  // No upload is still in progress once the call has returned, so the caller may destroy the sink
  // and the sources straight away.
  EXPECT_EQ(sink.gauge.now, 0);

  RecordingSink quiet;
  std::vector<std::shared_ptr<MemorySource>> more;
  auto failing = files({100, 100, 100}, &more);
  // The same rule for a read: the error of the source reaches the caller as it is, without being
  // wrapped or replaced.
  more[1]->fail_at = 0;
  auto read_failed = run(plan_pack_many(quiet, std::move(failing), PackSettings{150, 2}));
  ASSERT_FALSE(read_failed);
  EXPECT_EQ(read_failed.error(), VolumeClientError::transport("read failed at 0"));
}

// Local members are read in runs, several in one blocking job. The plan is
// the one their bytes give whatever the slots (and so the runs), local and
// in-memory members mixed; a member that cannot be read ends the route
// with its own error, also from the middle of a run, and nothing started
// outlives the call.
TEST_F(PackRouteTest, LocalMembersReadInRunsPlanAsTheirBytesAndStopAtAFailure) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  std::vector<PackMemberSource> in_memory;
  for (int i = 0; i < 11; ++i) {
    std::string bytes = "member " + std::to_string(i);
    // Sizes run from 40 to 110 bytes, 825 in all, so the limit of 250 takes at least four packs
    // and their boundaries fall between members of different sizes.
    bytes.resize(40 + 7 * i, static_cast<char>('a' + i));
    paths.push_back(dir.write("m" + std::to_string(i), bytes));
    in_memory.push_back(member("m" + std::to_string(i), std::make_shared<MemorySource>(bytes), bytes.size()));
  }
  // Builds the same member list with some sources replaced by local files. 0 makes all of them
  // local, and is tested first because a remainder by zero is undefined; 3 keeps members 0, 3, 6
  // and 9 in memory.
  auto mixed = [&](std::uint64_t every_nth_in_memory) {
    std::vector<PackMemberSource> out = in_memory;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (every_nth_in_memory == 0 || i % every_nth_in_memory != 0) {
        out[i].source = std::make_shared<const UploadSource>(UploadContent::local_file(paths[i], out[i].size));
      }
    }
    return out;
  };
  RecordingSink reference_sink;
  auto reference = run(plan_pack_many(reference_sink, in_memory, PackSettings{250, 1}));
  ASSERT_TRUE(reference) << reference.error().to_string();
  // Compared as maps, because the order of the results follows upload completion and so changes
  // with the slots. The values hold each member's pack and offset, so equality also proves that
  // the packs were cut at the same places.
  std::map<std::string, PlannedContent> expected(reference->results.begin(), reference->results.end());
  for (std::uint64_t slots : {1, 2, 3, 4, 8}) {
    for (std::uint64_t every_nth_in_memory : {0, 3}) {
      SCOPED_TRACE(std::format("slots {}, every {}th member in memory", slots, every_nth_in_memory));
      RecordingSink local_sink;
      auto got = run(plan_pack_many(local_sink, mixed(every_nth_in_memory), PackSettings{250, slots}));
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ((std::map<std::string, PlannedContent>(got->results.begin(), got->results.end())), expected);
    }
  }

  // Removed only after the runs that must succeed. The failing runs use mixed(0), since with 3
  // member 6 would come from memory and its missing file would go unnoticed.
  std::filesystem::remove(paths[6]);
  for (std::uint64_t slots : {1, 4, 8}) {
    SCOPED_TRACE(std::format("slots {}", slots));
    RecordingSink failing_sink;
    auto failed = run(plan_pack_many(failing_sink, mixed(0), PackSettings{250, slots}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), VolumeClientError::transport("No such file or directory"));
    EXPECT_EQ(failing_sink.gauge.now, 0);
  }
}

// One signed-URL permit shared by reads and uploads, several slots: reads
// run ahead while uploads wait for the permit. Every started operation
// must still make progress; before, this never completed.
TEST_F(PackRouteTest, OnePermitSharedByReadsAndUploadsCompletes) {
  auto permit = std::make_shared<platform::Semaphore>(1);
  std::vector<std::shared_ptr<MemorySource>> sources;
  auto members = files({100, 100, 100, 100, 100, 100, 100, 100}, &sources);
  for (auto& s : sources) {
    // Every source and the sink get the same permit, so at any moment one read or one upload can
    // proceed while the others queue for it.
    s->permits = permit;
    s->delay_ms = [](Slice) { return 2; };
  }
  sink.permits = permit;
  sink.delay_ms = [](std::size_t, const auto&) { return 2; };
  // The timeout turns a hang into a failed check instead of a stalled test run. It adds a layer to
  // the result: the outer one is from block_on, the next tells whether the time limit was kept,
  // and the innermost is the plan's own.
  auto got = runtime.block_on(
      platform::timeout(platform::Duration::from_secs(20),
                        plan_pack_many(sink, std::move(members), PackSettings{150, 4})));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << "the planner hung";
  ASSERT_TRUE(**got);
  EXPECT_EQ((**got)->results.size(), 8u);
}

TEST_F(PackRouteTest, PackAndUploadBuildsCommitRecords) {
  FileMetadata first;
  first.set_mode(0600);
  FileMetadata last;
  last.set_mode(0644);
  auto content = [](std::string_view text) { return UploadContent::inline_bytes(platform::share_bytes(text)); };
  // The path "same" appears twice with different content and different metadata, to show which of
  // the two is merged by path.
  std::vector<std::pair<UploadFile, std::uint64_t>> batch;
  batch.emplace_back(UploadFile{"same", content("one"), first}, 3);
  batch.emplace_back(UploadFile{"other", content("two!"), std::nullopt}, 4);
  batch.emplace_back(UploadFile{"same", content("three"), last}, 5);
  auto got = run(pack_and_upload(std::move(batch), sink, UploadConfig{}));
  ASSERT_TRUE(got) << got.error().to_string();
  // Both entries of the repeated path keep a record and content of their own; only their metadata
  // is unified.
  ASSERT_EQ(got->size(), 3u);
  ASSERT_EQ(sink.calls.size(), 1u);
  const PlannedObject& pack = sink.calls[0][0];
  for (const UploadedFile& f : *got) {
    ASSERT_EQ(f.refs.size(), 1u);
    EXPECT_EQ(f.refs[0].kind(), 2);
    EXPECT_EQ(f.refs[0].object_key(), pack.key);
    // The reference describes the whole pack, shared by the three files, while the packed entry
    // further down locates the single file in it.
    EXPECT_EQ(f.refs[0].content_size(), pack.data->size());
    ASSERT_TRUE(f.content.has_packed());
    EXPECT_EQ(f.content.packed().pack().pack_id(), pack.hash);
    const auto& entry = f.content.packed().pack();
    // substr returns fewer characters when the range runs past the end of the pack, so equal sizes
    // show that the entry lies wholly inside it.
    EXPECT_EQ(platform::as_text(*pack.data).substr(entry.offset(), entry.size()).size(), f.content.packed().size());
  }
  EXPECT_EQ((*got)[0].metadata->mode(), 0644u);  // the last metadata for the path
  EXPECT_EQ((*got)[2].metadata->mode(), 0644u);
  EXPECT_FALSE((*got)[1].metadata);

  // A sink that answers under another key than planned breaks the link
  // between members and their pack.
  RecordingSink renaming;
  renaming.landed_prefix = "moved/";
  std::vector<std::pair<UploadFile, std::uint64_t>> one;
  one.emplace_back(UploadFile{"x", content("x"), std::nullopt}, 1);
  auto broken = run(pack_and_upload(std::move(one), renaming, UploadConfig{}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), VolumeClientError::transport("pack router returned a member without its pack"));
}

}  // namespace
}  // namespace zorbe::volume
