// Uploads, commits, removal and prepared files against the HTTP fake,
// which plays the volume service (scripted Connect answers, upload URLs made
// from each RequestUploadURLs request) and the object store behind them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "async_fixture.h"
#include "confined_child.h"
#include "volume_fake.h"
#include "zorbe/testing/temp_dir.h"
#include "content/data_pack.h"
#include "content/local_files.h"
#include "content/prepare.h"
#include "operations/commit.h"
#include "operations/operations.h"
#include "operations/upload_engine.h"
#include "transport/channel.h"
#include "transport/exchange.h"
#include "transport/parallel_for.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {
namespace {

namespace log = platform::log;
using testing::FakeHttpServer;
using testing::TempDir;
using namespace test;

// The result is taken as a plain number so that a test can script values the client has no name
// for, such as 7 or 99; a static_cast carries them into the message unchanged. In the numbers used
// here 1 is pending, 2 committed, 3 rebase required and 4 aborted. The status carries no version;
// tests that need one add it to the returned message.
v2::CommitVersionResponse commit_answer(int result, std::string_view commit_id = "c1") {
  v2::CommitVersionResponse response;
  response.mutable_status()->set_commit_id(std::string(commit_id));
  response.mutable_status()->set_result(static_cast<v2::CommitResult>(result));
  return response;
}

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// Hashes with the client's own bytes_hash_hex, so a comparison with this value proves which bytes
// were hashed, not that the hash function itself is right.
std::string text_hash(std::string_view bytes) {
  return bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// The hyphenated lower-case text of a version-7 UUID (RFC 9562 variant).
// Written out by hand: std::regex trips a false uninitialised-use warning
// of GCC in the sanitizer build.
bool is_uuid_v7_text(std::string_view text) {
  // 32 hex digits and 4 hyphens make 36 characters. Checking the length first also keeps the reads
  // at 14 and 19 below inside the text.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    // Comparing the two flags catches both faults at once: a hyphen missing from one of its four
    // places, and a hyphen standing anywhere else.
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth
  // group, whose top two bits are the variant 10, which leaves 8, 9, a or b as its hex digit.
  return text[14] == '7' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// The key under which a chunk holding `bytes` is stored.
std::string chunk_key(std::string_view bytes) { return content_object_key(text_hash(bytes)); }

// Splits a change-list object into its frames.
std::vector<v2::PathDeltaList> read_frames(std::string_view bytes) {
  std::vector<v2::PathDeltaList> out;
  // The object is a run of frames without an outer count: a varint length, then that many bytes of
  // one CommitDeltasObject, up to the end of the bytes. `pos` stands at the start of a length
  // whenever the outer loop tests it.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint64_t len = 0;
    int shift = 0;
    while (true) {
      const auto b = static_cast<std::uint8_t>(bytes[pos++]);
      // A varint carries seven bits per byte, lowest group first, and the top bit says that more
      // bytes follow. The bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300.
      len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    v2::CommitDeltasObject frame;
    EXPECT_TRUE(frame.ParseFromArray(bytes.data() + pos, static_cast<int>(len)));
    out.push_back(frame.path_deltas());
    pos += len;
  }
  return out;
}

// Fixture of the upload tests: a fake server that keeps stored objects, a client pointed at it and
// a sink that records the log lines. A test scripts the routes, runs a client call and then judges
// it by three records: the returned value, the requests the fake logged and the lines the sink
// captured.
class UploadTest : public AsyncFixture {
 protected:
  void SetUp() override { log::set_sink(sink); }
  // The sink is set for the whole process, so it is taken out again; otherwise the log lines of a
  // later test would land in this fixture's records.
  void TearDown() override { log::set_sink(nullptr); }

  // `extra` is spliced in directly behind the base URL inside the inner object, so it has to start
  // with its own comma: `, "exists": ["k2"]` gives {"upload_urls": {"base": "...", "exists":
  // ["k2"]}}. The doubled braces are std::format's way to write single ones.
  std::string upload_urls(std::string_view extra = "") const {
    return std::format(R"({{"upload_urls": {{"base": "{}"{}}}}})", server.url("/bucket"), extra);
  }
  // Connect routes for an upload: upload URLs from each request, then the
  // given commit answers.
  void script_upload(std::vector<std::string> commits, std::vector<std::string> extra = {}) {
    // Extra routes are listed ahead of the two standard ones, so that a test can place a more
    // particular answer in front. An empty `commits` suits tests that stop after staging, where no
    // CommitVersion call is expected.
    std::vector<std::string> list = std::move(extra);
    list.push_back(rpc_route("RequestUploadURLs", {upload_urls()}));
    list.push_back(rpc_route("CommitVersion", std::move(commits)));
    server.script(routes(list));
  }
  std::vector<testing::RecordedRequest> puts() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : server.log().requests) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
  // The requests to signed URLs (everything but Connect calls), in arrival
  // order, each checked to have arrived after the previous one was
  // answered: what one signed-URL permit allows. Connect calls are not
  // bound by the permit.
  std::vector<testing::RecordedRequest> serialised_signed_requests() const {
    std::vector<testing::RecordedRequest> out;
    for (const auto& r : server.log().requests) {
      if (!r.path.starts_with("/zorbe.")) out.push_back(r);
    }
    // The overlap check compares neighbours, so it holds only on a list ordered by arrival. With
    // one permit a request may arrive no earlier than the previous one was done: an answer
    // finished at 40.0 ms and an arrival at 39.5 ms would be reported as an overlap.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.arrival_ms < b.arrival_ms; });
    for (std::size_t i = 1; i < out.size(); ++i) {
      EXPECT_GE(out[i].arrival_ms, out[i - 1].done_ms) << out[i].method << " " << out[i].path << " overlapped";
    }
    return out;
  }
  // Just the number of calls is used, so the request type named here plays no part in the result,
  // and callers pass the names of other methods too, such as RequestUploadURLs and CreateVolume.
  std::size_t count(std::string_view method) const {
    return calls<v2::CommitVersionRequest>(server, method).size();
  }

  static UploadFile bytes_file(std::string path, std::string_view bytes) {
    return UploadFile{std::move(path), UploadContent::inline_bytes(platform::share_bytes(bytes)), std::nullopt};
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  // Declared before the client because the client's base URL is read from the running server.
  // Members are destroyed in reverse order, so the client is gone before the server it talks to.
  FakeHttpServer server{{"--store"}};
  VolumeClient client{server.url("/"), BearerSession("tok")};
  // Hands the base fixture the HTTP client that the client under test uses, so that the fixture's
  // helpers work on the same one and not on a second client of their own.
  std::shared_ptr<platform::HttpClient> http_client() override { return client.transport().client(); }
};

// ---- commits -----------------------------------------------------------------

TEST_F(UploadTest, CommitAttemptLoop) {
  // One scripted run of the commit loop. `answers` are given out in turn and the last one is
  // repeated, which is how a single rebase answer can serve three calls. `calls` is the number of
  // CommitVersion requests that must arrive.
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::uint64_t max_commit_retries;
    std::size_t calls;
    std::string error;  // empty: committed
    std::size_t rebase_warnings;
  };
  const std::string rebase = ok(commit_answer(3));
  const std::string committed = ok(commit_answer(2));
  // max_commit_retries is the total number of attempts, not the number of extra ones: with 3, an
  // endless rebase is sent three times and the error says 3. Zero is raised to one attempt. Only
  // the rebase answer leads to another attempt; pending, an unknown number, a missing status and a
  // service error each end the loop after one call, so repeating them here would show up in
  // `calls`.
  const std::vector<Case> cases = {
      {"committed at once", {committed}, 3, 1, "", 0},
      {"rebase then committed", {rebase, committed}, 3, 2, "", 1},
      {"retries 0 still sends one", {rebase}, 0, 1, "aborted: commit rebased 1 times without landing", 1},
      {"rebase exhausts", {rebase}, 3, 3, "aborted: commit rebased 3 times without landing", 3},
      {"pending is a failure", {ok(commit_answer(1))}, 3, 1, "failed_precondition: commit failed: Pending", 0},
      {"unknown result", {ok(commit_answer(7))}, 3, 1, "failed_precondition: commit failed: Unspecified", 0},
      {"no status", {ok(v2::CommitVersionResponse())}, 3, 1, "transport error: CommitVersion returned no status", 0},
      {"service error is not retried", {connect_error("internal", "boom", 500)}, 3, 1, "internal: boom", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(routes({rpc_route("CommitVersion", c.answers)}));
    // The sink keeps its lines over all cases of the loop, so the warnings present before this
    // call are remembered and skipped when the new ones are counted.
    auto before = sink->at(log::Level::kWarn).size();
    // A removal is used because it reaches the commit without storing any object. block_on wraps
    // the client's result in a result of its own, hence the two checks: the outer one for the
    // runtime, the inner one for the commit.
    auto got = runtime.block_on(client.remove_files("vol", {{"a", false}}, c.max_commit_retries, std::nullopt));
    ASSERT_TRUE(got.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(got->has_value()) << got->error().to_string();
      EXPECT_EQ((*got)->commit_id(), "c1");
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().to_string(), c.error);
    }
    const auto sent = calls<v2::CommitVersionRequest>(server, "CommitVersion");
    // This has to stop the test on a mismatch, since the comparison that follows reads sent[0].
    ASSERT_EQ(sent.size(), c.calls);
    // Every attempt resends the same intent.
    for (const auto& s : sent) EXPECT_EQ(s.intent().SerializeAsString(), sent[0].intent().SerializeAsString());
    std::size_t rebase_warnings = 0;
    auto warnings = sink->at(log::Level::kWarn);
    for (auto i = before; i < warnings.size(); ++i) rebase_warnings += warnings[i].starts_with("commit rebase required");
    EXPECT_EQ(rebase_warnings, c.rebase_warnings);
  }
}

// Checks the decision behind the commit loop as a plain function, without a server or a clock. Its
// inputs are the number of the attempt just made, the limit and the answer; its result says stop,
// send again after a delay, or fail with a given error.
TEST(CommitRetryDecision, ByAttemptAndResult) {
  using Answer = VolumeResult<std::optional<v2::CommitStatus>>;
  auto status = [](int result) { return Answer(std::optional(commit_answer(result).status())); };
  // An error of the call itself is answered with "done" and not with "fail": the loop stops and
  // the error already in the answer is what the caller gets, so it needs no second wrapping.
  const Answer unavailable = std::unexpected(VolumeClientError::rpc(StatusCode::kUnavailable, "m"));
  const auto done = VolumeRetryDecision::done();
  const auto rebased = VolumeRetryDecision::fail(
      VolumeClientError::rpc(StatusCode::kAborted, "commit rebased 3 times without landing"));
  struct Case {
    std::uint64_t attempt;
    Answer answer;
    VolumeRetryDecision expected;
  };
  // With a limit of 3, a rebase after attempt 1 or 2 is sent again without a delay, and after
  // attempt 3 it becomes the aborted error. The commit landing on attempt 3 is still a success, so
  // the answer has to be looked at before the limit. The rows with 1, 4 and 99 fail on the first
  // attempt although two would be left.
  const std::vector<Case> cases = {
      {1, status(v2::COMMIT_RESULT_COMMITTED), done},
      {3, status(v2::COMMIT_RESULT_COMMITTED), done},
      {1, status(v2::COMMIT_RESULT_REBASE_REQUIRED), VolumeRetryDecision::retry_after(Duration::zero())},
      {2, status(v2::COMMIT_RESULT_REBASE_REQUIRED), VolumeRetryDecision::retry_after(Duration::zero())},
      {3, status(v2::COMMIT_RESULT_REBASE_REQUIRED), rebased},
      {1, status(v2::COMMIT_RESULT_PENDING),
       VolumeRetryDecision::fail(VolumeClientError::rpc(StatusCode::kFailedPrecondition, "commit failed: Pending"))},
      {1, status(4),
       VolumeRetryDecision::fail(VolumeClientError::rpc(StatusCode::kFailedPrecondition, "commit failed: Aborted"))},
      {1, status(99),
       VolumeRetryDecision::fail(VolumeClientError::rpc(StatusCode::kFailedPrecondition, "commit failed: Unspecified"))},
      {1, Answer(std::nullopt),
       VolumeRetryDecision::fail(VolumeClientError::transport("CommitVersion returned no status"))},
      {1, unavailable, done},  // errors of the call end it unretried
  };
  for (const Case& c : cases) {
    auto decision = commit_retry_decision(c.attempt, 3, c.answer);
    // The label prints -1 when the answer is an error or holds no status. The order of the
    // conditions matters: `c.answer` is tested before `*c.answer`, because an error has no value
    // to look into.
    EXPECT_TRUE(decision == c.expected)
        << c.attempt << " " << (c.answer && *c.answer ? static_cast<int>((*c.answer)->result()) : -1) << ": "
        << (decision.is_fail() ? decision.error().to_string() : decision.is_retry() ? "retry" : "done");
  }
  // max_commit_retries 0 still sends once.
  EXPECT_TRUE(commit_retry_decision(1, 1, status(v2::COMMIT_RESULT_REBASE_REQUIRED)) ==
              VolumeRetryDecision::fail(
                  VolumeClientError::rpc(StatusCode::kAborted, "commit rebased 1 times without landing")));
}

// After each step of a resolution: now is 10 s, the deadline 12.5 s, the
// poll interval 1 s unless the row says otherwise.
TEST(ResolveRetryDecision, ByStepAndClock) {
  using Decision = platform::RetryDecision<ResolveSetback>;
  // The step for "nothing decided yet": it carries no error of its own and asks for another pass,
  // unlike the client errors made by the next helper.
  const ResolveStep again = std::unexpected(ResolveAgain{});
  auto error = [](VolumeClientError e) { return ResolveStep(std::unexpected(std::move(e))); };
  const VolumeClientError denied = VolumeClientError::rpc(StatusCode::kPermissionDenied, "no");
  // A transport error is normally polled again, as the "reset" row shows. This one is wrapped in
  // ResolveFinal in the last row to prove that the wrapping, not the kind of the error, ends the
  // resolution.
  const VolumeClientError gone = VolumeClientError::transport("cannot open prepared file");
  struct Case {
    std::string name;
    ResolveStep step;
    Duration now;
    Duration poll;
    Decision expected;
  };
  // The delay is the poll interval, cut to the time left: at 12,000 ms with the deadline at 12,500
  // ms a poll of 1000 ms becomes 500. An interval of zero is raised to 1 ms so that polling does
  // not spin. Past the deadline, at 13,000 ms, nothing is left and the delay is zero, which beats
  // the 1 ms floor; the time-out itself is not decided here. A step that is already final yields
  // "done", while a client error that may not be polled is turned into ResolveFinal.
  const std::vector<Case> cases = {
      {"version", ResolveStep(v2::VersionInfo()), ms(10000), ms(1000), Decision::done()},
      {"again", again, ms(10000), ms(1000), Decision::retry_after(ms(1000))},
      {"poll never past the deadline", again, ms(12000), ms(1000), Decision::retry_after(ms(500))},
      {"at least 1 ms", again, ms(10000), Duration::zero(), Decision::retry_after(ms(1))},
      {"past the deadline at once", again, ms(13000), ms(1000), Decision::retry_after(Duration::zero())},
      {"delivery failure polled", error(VolumeClientError::transport("reset")), ms(10000), ms(1000),
       Decision::retry_after(ms(1000))},
      {"unavailable polled", error(VolumeClientError::rpc(StatusCode::kUnavailable, "m")), ms(10000), ms(1000),
       Decision::retry_after(ms(1000))},
      {"deadline_exceeded polled", error(VolumeClientError::rpc(StatusCode::kDeadlineExceeded, "m")), ms(10000),
       ms(1000), Decision::retry_after(ms(1000))},
      {"other error final", error(denied), ms(10000), ms(1000), Decision::fail(ResolveFinal{denied})},
      {"decode error final", error(VolumeClientError::decode("x")), ms(10000), ms(1000),
       Decision::fail(ResolveFinal{VolumeClientError::decode("x")})},
      {"final whatever its kind", ResolveStep(std::unexpected(ResolveFinal{gone})), ms(10000), ms(1000),
       Decision::done()},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(resolve_retry_decision(c.step, c.now, ms(12500), c.poll) == c.expected) << c.name;
  }
}

TEST_F(UploadTest, RemovalIntentAndLogLines) {
  server.script(routes({rpc_route("CommitVersion", {ok(commit_answer(2))})}));
  // No ref is given, so the intent below must name "main". The two paths differ in their recursive
  // flag to show that the flag travels with its own path and is not shared by the list.
  auto status = run(client.remove_files("vol", {{"/", true}, {"b", false}}, 3, std::nullopt));
  ASSERT_TRUE(status.has_value());
  const auto sent = calls<v2::CommitVersionRequest>(server, "CommitVersion");
  ASSERT_EQ(sent.size(), 1u);
  const v2::CommitIntent& intent = sent[0].intent();
  EXPECT_EQ(intent.volume().name(), "vol");
  EXPECT_EQ(intent.ref(), "main");
  EXPECT_FALSE(intent.has_base_version_id());
  // A removal has no content to derive an identity from, so its commit id must be a freshly made
  // version-7 UUID.
  EXPECT_TRUE(is_uuid_v7_text(intent.commit_id())) << intent.commit_id();
  ASSERT_EQ(intent.path_deltas().removes_size(), 2);
  EXPECT_EQ(intent.path_deltas().removes(0).path(), "/");
  EXPECT_TRUE(intent.path_deltas().removes(0).recursive());
  EXPECT_FALSE(intent.path_deltas().removes(1).recursive());
  const auto info = sink->at(log::Level::kInfo);
  // The start line must be the first info line and the completion line the last; what other info
  // lines may stand between them is left open.
  EXPECT_EQ(info.front(), "remove files start volume=vol paths=2");
  EXPECT_EQ(info.back(), "remove files complete volume=vol result=committed commit_id=c1");

  // An empty removal still commits.
  server.script(routes({rpc_route("CommitVersion", {ok(commit_answer(2))})}));
  ASSERT_TRUE(run(client.remove_files("vol", {}, 3, "dev")).has_value());
  const auto empty = calls<v2::CommitVersionRequest>(server, "CommitVersion");
  ASSERT_EQ(empty.size(), 1u);
  // Presence is checked, not size: the intent has to carry a path_deltas message even though that
  // message holds no entries.
  EXPECT_TRUE(empty[0].intent().has_path_deltas());
  EXPECT_EQ(empty[0].intent().ref(), "dev");
}

// From 10,000 path changes on, the changes travel as one stored change-list
// object: upsert frames first, then remove frames, at most 1000 entries
// each, never mixed; below that they stay inline.
TEST_F(UploadTest, InlineBelowTenThousandChangesUploadedFromThere) {
  // `uploaded` tells whether the changes must travel as a stored object. `frames` stays empty for
  // the inline cases, which are left before the frames are compared.
  struct Case {
    std::size_t upserts, removes;
    bool uploaded;
    std::vector<std::pair<int, int>> frames;  // (upserts, removes) per frame
  };
  // The frames expected for 2500 upserts and 7500 removes: 1000 + 1000 + 500 upserts, then seven
  // frames of 1000 removes and one of 500, eleven in all. The half-full third frame is not topped
  // up with removes, since the two sorts do not share a frame.
  std::vector<std::pair<int, int>> mixed = {{1000, 0}, {1000, 0}, {500, 0}};
  for (int i = 0; i < 7; ++i) mixed.emplace_back(0, 1000);
  mixed.emplace_back(0, 500);
  // The threshold counts upserts and removes together: 2500 + 7499 = 9999 stays inline, and one
  // more remove makes 10,000 and an upload. The rows with no upserts show the same edge for
  // removes alone.
  const std::vector<Case> cases = {
      {0, 9999, false, {}},
      {0, 10000, true, std::vector<std::pair<int, int>>(10, {0, 1000})},
      {2500, 7499, false, {}},
      {2500, 7500, true, mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::format("{} upserts, {} removes", c.upserts, c.removes));
    std::vector<UploadedFile> upserts(c.upserts);
    // Each upsert carries its index twice, in the path and in the content size. The check of the
    // frames can then tell both a changed order and a path paired with the wrong content.
    for (std::size_t i = 0; i < c.upserts; ++i) {
      upserts[i].path = "u" + std::to_string(i);
      upserts[i].content.mutable_chunked()->set_size(i);
      v2::UploadedObjectReference& ref = upserts[i].refs.emplace_back();
      // Only the keys k0 to k6 occur, so thousands of upserts refer to the same seven objects. The
      // intent must list each of them once, which the count of 7 below checks.
      ref.set_object_key("k" + std::to_string(i % 7));
      ref.set_kind(v2::OBJECT_KIND_CONTENT);
    }
    std::vector<v2::PathRemoveDelta> removes(c.removes);
    for (std::size_t i = 0; i < c.removes; ++i) {
      removes[i].set_path("p" + std::to_string(i));
      // Alternating flags would reveal a remove that took over the flag of its neighbour.
      removes[i].set_recursive(i % 2 == 0);
    }
    script_upload({ok(commit_answer(2))});
    auto status = run(client.commit_path_deltas(client.volume_ref("vol"), upserts, removes, std::nullopt,
                                                std::nullopt, 3));
    ASSERT_TRUE(status.has_value()) << status.error().to_string();
    const auto sent = calls<v2::CommitVersionRequest>(server, "CommitVersion");
    ASSERT_EQ(sent.size(), 1u);
    const v2::CommitIntent& intent = sent[0].intent();
    // The object references stay in the intent itself in both forms; it is only the path changes
    // that move into the stored object.
    EXPECT_EQ(intent.uploaded_object_references_size(), c.upserts > 0 ? 7 : 0);
    const auto stored = puts();
    if (!c.uploaded) {
      EXPECT_EQ(intent.path_deltas().upserts_size(), static_cast<int>(c.upserts));
      EXPECT_EQ(intent.path_deltas().removes_size(), static_cast<int>(c.removes));
      EXPECT_FALSE(intent.has_deltas_object());
      EXPECT_TRUE(stored.empty());
      // An inline commit must not even ask for an upload URL, let alone store something.
      EXPECT_EQ(count("RequestUploadURLs"), 0u);
      continue;
    }
    EXPECT_FALSE(intent.has_path_deltas());
    ASSERT_TRUE(intent.has_deltas_object());
    const auto& object = intent.deltas_object();
    // The change list is stored under the commit id. The intent can therefore name the object by
    // an id it carries anyway, and a resent intent points to the same object.
    EXPECT_EQ(object.object_key(), intent.commit_id());
    EXPECT_EQ(object.kind(), v2::OBJECT_KIND_COMMIT_DELTAS);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, "/bucket/" + intent.commit_id());
    EXPECT_EQ(stored[0].header_values("content-type"), std::vector<std::string>{"application/octet-stream"});
    // Size and hash describe the object as it was stored, so they cover the length prefixes of the
    // frames as well as the messages.
    EXPECT_EQ(object.content_size(), static_cast<std::int64_t>(stored[0].body.size()));
    EXPECT_EQ(object.hash(), text_hash(stored[0].body));
    const auto frames = read_frames(stored[0].body);
    std::vector<std::pair<int, int>> shape;
    // These counters run on across the frames instead of starting anew in each one. A frame that
    // was lost, repeated or moved would shift every later index and fail the comparisons.
    std::size_t u = 0, r = 0;
    for (const auto& frame : frames) {
      shape.emplace_back(frame.upserts_size(), frame.removes_size());
      for (const auto& upsert : frame.upserts()) {
        EXPECT_EQ(upsert.path(), "u" + std::to_string(u));
        EXPECT_EQ(upsert.node().regular().content().chunked().size(), u);
        ++u;
      }
      for (const auto& remove : frame.removes()) {
        EXPECT_EQ(remove.path(), "p" + std::to_string(r));
        EXPECT_EQ(remove.recursive(), r % 2 == 0);
        ++r;
      }
    }
    EXPECT_EQ(shape, c.frames);
  }
}

// Edge cases of the change-list upload: an object the store has already, an empty commit id in
// both forms and an answer without an upload URL. The list of 10,000 removes is the shortest that
// is uploaded.
TEST_F(UploadTest, UploadedIntentEdgeCases) {
  // The store already holds the change list: committed without a PUT.
  server.script(routes({rpc_route("RequestUploadURLs", {upload_urls(R"(, "exists": ["fixed-id"])")}),
                        rpc_route("CommitVersion", {ok(commit_answer(2, "fixed-id"))})}));
  // The same path 10,000 times: the threshold looks at the number of entries, not at the number of
  // different paths.
  std::vector<v2::PathRemoveDelta> removes(10000);
  for (auto& r : removes) r.set_path("x");
  auto status = run(client.commit_path_deltas(client.volume_ref("vol"), {}, removes, std::nullopt, "fixed-id", 3));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(calls<v2::CommitVersionRequest>(server, "CommitVersion").at(0).intent().commit_id(), "fixed-id");

  // An empty given id is sent as it is inline, but fails an uploaded
  // intent before any request.
  server.script(routes({rpc_route("CommitVersion", {ok(commit_answer(2, ""))})}));
  // One entry fewer brings the same changes below the threshold, so the empty id now goes out
  // inline, where it is passed on unchanged.
  std::vector<v2::PathRemoveDelta> few(removes.begin(), removes.begin() + 9999);
  ASSERT_TRUE(run(client.commit_path_deltas(client.volume_ref("vol"), {}, few, std::nullopt, "", 3)).has_value());
  EXPECT_EQ(calls<v2::CommitVersionRequest>(server, "CommitVersion").at(0).intent().commit_id(), "");
  // No route is scripted, and the request log is checked to be empty afterwards, so the refusal
  // must come from the client itself. An empty id cannot serve here because it would be the key of
  // the stored object.
  server.script(routes({}));
  auto refused = run(client.commit_path_deltas(client.volume_ref("vol"), {}, removes, std::nullopt, "", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid_argument: uploaded intents require a non-empty commit_id");
  EXPECT_TRUE(server.log().requests.empty());

  // No item for the change list.
  server.script(routes({rpc_route("RequestUploadURLs", {ok(v2::RequestUploadURLsResponse())})}));
  auto no_item = run(client.commit_path_deltas(client.volume_ref("vol"), {}, removes, std::nullopt, std::nullopt, 3));
  ASSERT_FALSE(no_item.has_value());
  EXPECT_EQ(no_item.error().to_string(), "transport error: RequestUploadURLs returned no items");
  // Without a place to store the changes the commit must not be tried, as its intent would name an
  // object that does not exist.
  EXPECT_EQ(count("CommitVersion"), 0u);
}

// Looks at how an intent is put together from uploaded files: which objects it refers to, when its
// commit id is derived from the content and when it is made anew, and which content it refuses.
// build_path_intent is called directly, so nothing has to be committed.
TEST_F(UploadTest, PathIntentIdentityAndReferences) {
  auto uploaded = [](std::string path, std::vector<std::string> keys) {
    UploadedFile file;
    file.path = std::move(path);
    for (auto& key : keys) {
      v2::UploadedObjectReference ref;
      ref.set_object_key(key);
      ref.set_hash(std::string(64, 'a'));
      ref.set_kind(v2::OBJECT_KIND_CONTENT);
      file.refs.push_back(ref);
    }
    // Touching the field is enough to select the chunked form of the content, even with nothing
    // filled in.
    file.content.mutable_chunked();
    return file;
  };
  // The files name k2, k1 and then k1, k3. The result must hold k1 once and be ordered by key, not
  // by first use: k1, k2, k3.
  const std::vector<UploadedFile> files = {uploaded("b", {"k2", "k1"}), uploaded("a", {"k1", "k3"})};
  const auto refs = dedupe_object_refs(files);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].object_key(), "k1");
  EXPECT_EQ(refs[2].object_key(), "k3");

  v2::PathRemoveDelta root;
  root.set_path("/");
  root.set_recursive(true);
  v2::PathRemoveDelta flat = root;
  flat.set_recursive(false);
  // `derived` says whether the commit id must equal the one computed from the files, or must be a
  // new UUID.
  struct Case {
    std::vector<v2::PathRemoveDelta> removes;
    v2::VolumeKind kind;
    bool derived;
  };
  // Packed content keeps file_tree_commit_id's checks satisfied.
  std::vector<UploadedFile> tree = {uploaded("x.txt", {"k1"})};
  tree[0].content.Clear();
  tree[0].content.mutable_packed()->set_hash(std::string(64, 'b'));
  // Computed for "main" because the intents below are built without a ref and fall back to it. The
  // ref is part of the input, so another name here would break the comparison.
  auto expected = file_tree_commit_id("main", tree);
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  // The id is derived only for a source-code volume whose removes are exactly one recursive
  // removal of "/". Then the commit replaces the whole tree and the files alone determine the
  // outcome. With another kind, a removal that is not recursive or a second entry, the id must be
  // a fresh one.
  const std::vector<Case> cases = {{{root}, v2::VOLUME_KIND_SOURCE_CODE, true},
                                   {{root}, v2::VOLUME_KIND_UNSPECIFIED, false},
                                   {{flat}, v2::VOLUME_KIND_SOURCE_CODE, false},
                                   {{root, root}, v2::VOLUME_KIND_SOURCE_CODE, false}};
  for (const auto& c : cases) {
    auto intent = run(client.build_path_intent(client.volume_ref("vol"), tree, std::nullopt, c.removes, c.kind));
    ASSERT_TRUE(intent.has_value()) << intent.error().to_string();
    // Both directions are tested in one line: the ids must match where the row says derived, and
    // must differ where it does not.
    EXPECT_EQ(intent->commit_id() == *expected, c.derived) << intent->commit_id();
    if (!c.derived) {
      EXPECT_TRUE(is_uuid_v7_text(intent->commit_id())) << intent->commit_id();
    }
  }

  UploadedFile inline_file = uploaded("s", {});
  // Switches the content from chunked to inline. For a regular file this has to be refused while
  // the intent is built, with the path in the error, and not left for the service to reject.
  inline_file.content.mutable_inline_();
  auto refused = run(client.build_path_intent(client.volume_ref("vol"), {inline_file}, std::nullopt, {}, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "invalid_argument: inline content is only valid for symlinks, not regular file \"s\"");
}

// A change addressed by a cached volume id that the service no longer
// knows drops the id and fails without a second request; the next call
// goes by name.
TEST_F(UploadTest, StaleVolumeIdFailsChangesOnce) {
  // `change` drops the value of a successful call, since an upload and a removal return different
  // types and the test looks at the failure alone.
  struct Case {
    std::string method;
    std::function<VolumeResult<void>()> change;
  };
  const std::vector<Case> cases = {
      {"RequestUploadURLs",
       [&]() -> VolumeResult<void> {
         auto done = run(client.upload_files(UploadRequest{"vol", {bytes_file("a", "x")}, std::nullopt}, UploadConfig{}));
         if (!done) return std::unexpected(done.error());
         return {};
       }},
      {"CommitVersion",
       [&]() -> VolumeResult<void> {
         auto done = run(client.remove_files("vol", {{"a", false}}, 3, std::nullopt));
         if (!done) return std::unexpected(done.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Puts an id into the client's cache that the service is going to disown, so that the first
    // request is addressed by id.
    channel_of(client).volume_ids->store("vol", "stale-id");
    // The failing route stands first. In the RequestUploadURLs case the same method is then listed
    // twice, and the one in front answers, so both changes of that case fail as the later checks
    // expect.
    server.script(routes({rpc_route(c.method, {connect_error("not_found", "no such volume")}),
                          rpc_route("RequestUploadURLs", {upload_urls()})}));
    auto failed = c.change();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "not_found: no such volume");
    // Exactly one request: a change is not repeated by name on its own. The caller sees the error
    // and decides whether to try again.
    ASSERT_EQ(count(c.method), 1u);
    // The stale id must be gone from the cache right after the failure; the second change below
    // depends on it to go out by name.
    EXPECT_EQ(client.volume_ref("vol").volume_id(), "");
    for (const auto& warning : sink->warnings()) EXPECT_EQ(warning.find("retrying by name"), std::string::npos);
    // The script is unchanged, so this call fails as well. What matters is how its request
    // addresses the volume: no id and the name "vol".
    auto again = c.change();
    ASSERT_FALSE(again.has_value());
    ASSERT_EQ(count(c.method), 2u);
    if (c.method == "CommitVersion") {
      auto requests = calls<v2::CommitVersionRequest>(server, c.method);
      EXPECT_EQ(requests[0].intent().volume().volume_id(), "stale-id");
      EXPECT_EQ(requests[1].intent().volume().volume_id(), "");
      EXPECT_EQ(requests[1].intent().volume().name(), "vol");
    } else {
      auto requests = calls<v2::RequestUploadURLsRequest>(server, c.method);
      EXPECT_EQ(requests[0].volume().volume_id(), "stale-id");
      EXPECT_EQ(requests[1].volume().volume_id(), "");
      EXPECT_EQ(requests[1].volume().name(), "vol");
    }
  }
}

// ---- the sink ------------------------------------------------------------------

TEST_F(UploadTest, SinkPairsItemsByPositionAndSkipsStoredObjects) {
  auto throttle = std::make_shared<platform::Throttle>();
  // The sink is the part of an upload that turns planned objects into stored ones. It is driven
  // directly here, so the test controls the keys and needs no files, batches or commit.
  SignedUrlSink sink_under_test(client, client.volume_ref("vol"), throttle, UploadConfig{});
  auto planned = [](std::string key, bool pack) {
    return PlannedObject{std::move(key), std::string(64, 'c'), platform::share_bytes(std::string_view("data")), pack};
  };

  server.script(routes({}));
  // No objects means no request at all: an empty list is answered with an empty list before the
  // service is asked.
  auto none = run(sink_under_test.put_objects({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(server.log().requests.empty());

  server.script(routes({rpc_route("RequestUploadURLs", {upload_urls(R"(, "exists": ["k2"])")})}));
  auto landed = run(sink_under_test.put_objects({planned("k1", false), planned("k2", false), planned("k3", true)}));
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  // The results come back in the order of the plan, and the flag tells whether the store had the
  // object already. So k2 keeps its place between the two objects that were really sent, and just
  // two PUTs arrive.
  EXPECT_EQ(*landed, (std::vector<LandedObject>{{"k1", false}, {"k2", true}, {"k3", false}}));
  const auto stored = puts();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& put : stored) {
    EXPECT_EQ(put.body, "data");
    EXPECT_EQ(put.header_values("content-type"), std::vector<std::string>{"application/octet-stream"});
  }
  const std::string text = sink->all_text();
  // The three objects are asked for in a single request, k2 included. The upload lines then name
  // each object as a chunk or a pack according to its last field, with the 4 bytes of "data" as
  // the size.
  EXPECT_NE(text.find("upload URLs objects=3 elapsed_ms="), std::string::npos);
  EXPECT_NE(text.find("upload chunk bytes=4 elapsed_ms="), std::string::npos);
  EXPECT_NE(text.find("upload pack bytes=4 elapsed_ms="), std::string::npos);

  // The answer is made one item short. Since items are matched to objects by position, a short
  // list cannot be matched reliably, so the call fails before the first PUT instead of storing
  // part of the plan.
  server.script(routes({rpc_route("RequestUploadURLs", {upload_urls(R"(, "drop": 1)")})}));
  auto short_answer = run(sink_under_test.put_objects({planned("k1", false), planned("k2", false)}));
  ASSERT_FALSE(short_answer.has_value());
  EXPECT_EQ(short_answer.error().to_string(), "transport error: RequestUploadURLs returned 1 items for 2 objects");
  EXPECT_TRUE(puts().empty());
}

// The item answers its object by position, whatever key it names; the
// landed object and the refresh of a rejected URL use the item's key.
TEST_F(UploadTest, RejectedUploadUrlIsRefreshedForThatObject) {
  v2::RequestUploadURLsResponse renamed;
  v2::UploadUrlItem* item = renamed.add_urls();
  item->set_object_key("renamed");
  // The query makes this URL differ from the one handed out on the refresh, which lets the targets
  // of the two PUTs be told apart below.
  item->set_signed_upload_uri(server.url("/bucket/renamed?X-Signature=first"));
  // Each route gives its answers in turn. The first PUT is rejected with 403 and the second is
  // stored; the first request for URLs gets the renamed item and the second a URL made from the
  // request.
  server.script(routes({route("PUT", "/bucket/renamed", {status(403), R"({"store": true})"}),
                        rpc_route("RequestUploadURLs", {ok(renamed), upload_urls()})}));
  SignedUrlSink sink_under_test(client, client.volume_ref("vol"), std::make_shared<platform::Throttle>(), UploadConfig{});
  auto landed = run(sink_under_test.put_objects(
      {PlannedObject{"k1", std::string(64, 'd'), platform::share_bytes(std::string_view("x")), false}}));
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  EXPECT_EQ(*landed, (std::vector<LandedObject>{{"renamed", false}}));
  const auto asked = calls<v2::RequestUploadURLsRequest>(server, "RequestUploadURLs");
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[1].objects_size(), 1);
  // The refresh asks for one object under the key of the item, "renamed", but with the hash, the
  // size of 1 byte and the kind of the planned object. Mixing the two sources up would get a URL
  // for the wrong key.
  EXPECT_EQ(asked[1].objects(0).object_key(), "renamed");
  EXPECT_EQ(asked[1].objects(0).hash(), std::string(64, 'd'));
  EXPECT_EQ(asked[1].objects(0).content_size(), 1);
  EXPECT_EQ(asked[1].objects(0).kind(), v2::OBJECT_KIND_CONTENT);
  const auto stored = puts();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].target, stored[1].target) << "the retry used the fresh URL";
  EXPECT_EQ(sink->warnings(), std::vector<std::string>{"upload chunk signed URL rejected status=403 refreshing"});
}

// ---- uploads ---------------------------------------------------------------------

TEST_F(UploadTest, RoutingTable) {
  UploadConfig config;
  config.max_pack_bytes = 200;
  // Used just for measuring: the loop finds the largest file that still fits into an empty pack of
  // 200 bytes. The test then needs no knowledge of how many bytes the pack format takes for
  // itself.
  DataPackBuilder empty;
  std::uint64_t largest = 0;
  while (empty.fits(largest + 1, 200)) ++largest;
  const Routes r = partition({0, 1, largest, largest + 1, 5}, 200);
  // The lists hold positions in the input, not sizes. The files of 1, `largest` and 5 bytes go
  // into a pack. The empty file takes the chunk route, as does the one that is a single byte too
  // large.
  EXPECT_EQ(r.pack, (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_EQ(r.chunk, (std::vector<std::size_t>{0, 3}));
  // A pack limit of zero switches packing off, even for a file of one byte. Other tests use this
  // to get one chunk object per small file.
  const Routes zero = partition({0, 1, 100}, 0);
  EXPECT_TRUE(zero.pack.empty());

  struct SplitCase {
    std::uint64_t large, chunk, file;
    BatchSplit want;
  };
  // With 3 large files, min(3, 4) = 3 run at once and each gets 64 / 3 = 21 chunks. With 100 files
  // it is 4 at once and 64 / 4 = 16. No large files and settings of zero are raised to one, which
  // also avoids a division by zero. In the last row the chunk budget of 1 holds two files down to
  // one at a time.
  const std::vector<SplitCase> splits = {{3, 64, 4, {3, 3, 21, 64}},  {100, 64, 4, {100, 4, 16, 64}},
                                         {0, 64, 4, {0, 1, 64, 64}},  {5, 0, 0, {5, 1, 1, 1}},
                                         {2, 1, 8, {2, 1, 1, 1}}};
  for (const auto& s : splits) {
    UploadConfig c;
    c.chunk_concurrency = s.chunk;
    c.file_concurrency = s.file;
    const BatchSplit got = batch_split(s.large, c);
    EXPECT_EQ(got.large_file_concurrency, s.want.large_file_concurrency) << s.large;
    EXPECT_EQ(got.chunks_per_file, s.want.chunks_per_file) << s.large;
    EXPECT_EQ(got.chunk_budget, s.want.chunk_budget) << s.large;
  }
}

// Follows one upload from files to commit: the split into two batches, the route of each file, the
// objects stored and the single commit at the end that gathers both batches.
TEST_F(UploadTest, UploadStoresEveryObjectAndCommitsOnce) {
  script_upload({ok(commit_answer(2))});
  UploadConfig config;
  config.chunk_size = 1000;
  config.max_pack_bytes = 300;
  config.batch_size = 3;
  std::string large;
  // The pattern repeats after 23 bytes, and 1000 is not a multiple of 23. The chunks therefore
  // start at different letters: offset 0 gives A, offset 1000 gives L (1000 % 23 = 11) and offset
  // 2000 gives W (2000 % 23 = 22). Three different chunks mean three stored objects.
  for (int i = 0; i < 2500; ++i) large.push_back(static_cast<char>('A' + i % 23));
  // With batches of three, small1, big and empty form the first batch, small2 and dup the second.
  // "dup" has the bytes of small1 but lies in the other batch, so it is packed again there.
  std::vector<UploadFile> files = {bytes_file("small1", "one"), bytes_file("big", large), bytes_file("empty", ""),
                                   bytes_file("small2", "two"), bytes_file("dup", "one")};
  auto statuses = run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config));
  ASSERT_TRUE(statuses.has_value()) << statuses.error().to_string();
  ASSERT_EQ(statuses->size(), 1u);

  const auto sent = calls<v2::CommitVersionRequest>(server, "CommitVersion");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> order;
  for (const auto& upsert : sent[0].intent().path_deltas().upserts()) order.push_back(upsert.path());
  // Batch by batch, chunk route first.
  EXPECT_EQ(order, (std::vector<std::string>{"big", "empty", "small1", "small2", "dup"}));
  // Three chunks of "big", one pack per batch; nothing for the empty file.
  std::size_t chunks = 0, packs = 0;
  for (const auto& ref : sent[0].intent().uploaded_object_references()) {
    (ref.kind() == v2::OBJECT_KIND_PACK ? packs : chunks) += 1;
  }
  EXPECT_EQ(chunks, 3u);
  EXPECT_EQ(packs, 2u);
  // Three chunks and two packs. The empty file has no object, yet it must still appear among the
  // upserts above.
  EXPECT_EQ(puts().size(), 5u);
  const std::string text = sink->all_text();
  EXPECT_NE(text.find("upload start volume=vol files=5 batch_size=3 file_concurrency=4 chunk_concurrency=64"),
            std::string::npos);
  EXPECT_NE(text.find("upload batch start volume=vol batch=2 files=2"), std::string::npos);
  // The empty file counts as large because it takes the chunk route. That makes two large files in
  // the first batch, and 64 / 2 = 32 chunks for each.
  EXPECT_NE(text.find("upload batch routing large_files=2 large_file_concurrency=2 chunks_per_file=32 chunk_budget=64"),
            std::string::npos);
  EXPECT_NE(text.find("upload complete volume=vol files=5 batches=2 result=committed commit_id=c1"), std::string::npos);
}

// Files go in consecutive batches of max(batch_size, 1), each logged
// before it starts, and are committed once after the last one.
TEST_F(UploadTest, BatchesOfBatchSize) {
  struct Case {
    std::size_t files, batch_size;
    std::vector<std::size_t> batches;
  };
  // Five files in batches of two leave a last batch of one. A batch size of zero is taken as one,
  // and a size above the number of files puts them all into one batch.
  const std::vector<Case> cases = {{5, 2, {2, 2, 1}}, {3, 0, {1, 1, 1}}, {3, 500, {3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::format("{} files, batch_size {}", c.files, c.batch_size));
    script_upload({ok(commit_answer(2))});
    // The sink still holds the lines of the earlier cases, so the search for batch lines starts
    // behind them.
    const auto lines_before = sink->lines().size();
    std::vector<UploadFile> files;
    // Each file gets bytes of its own. They are small enough for the pack route, so a batch needs
    // one pack and hence one request for upload URLs.
    for (std::size_t i = 0; i < c.files; ++i) files.push_back(bytes_file(std::format("f{}", i), std::format("data {}", i)));
    UploadConfig config;
    config.batch_size = c.batch_size;
    auto statuses = run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config));
    ASSERT_TRUE(statuses.has_value()) << statuses.error().to_string();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      expected.push_back(std::format("upload batch start volume=vol batch={} files={}", i + 1, c.batches[i]));
    }
    std::vector<std::string> starts;
    const auto lines = sink->lines();
    for (auto i = lines_before; i < lines.size(); ++i) {
      if (lines[i].second.starts_with("upload batch start")) starts.push_back(lines[i].second);
    }
    EXPECT_EQ(starts, expected);
    EXPECT_EQ(count("RequestUploadURLs"), c.batches.size()) << "one data pack per batch";
    EXPECT_EQ(count("CommitVersion"), 1u);
    EXPECT_EQ(sink->at(log::Level::kInfo).back(),
              std::format("upload complete volume=vol files={} batches={} result=committed commit_id=c1", c.files,
                          c.batches.size()));
  }
}

// The pack route's large buffers serve every batch of an upload: later
// batches fill the memory the first one mapped instead of mapping (and
// faulting in) their own, so the mappings do not grow with the batches.
TEST_F(UploadTest, LaterBatchesReuseThePackBuffersOfTheFirst) {
  if (!platform::kMapLargeBuffers) GTEST_SKIP() << "large buffers are not mapped here";
  script_upload({ok(commit_answer(2))});
  UploadConfig config;
  // The limit lies well above the size from which buffers are mapped, so that the pack buffers
  // fall under the counting. Smaller packs would leave the test with little to measure.
  config.max_pack_bytes = 2 * platform::kMappedBufferBytes;
  config.file_concurrency = 2;
  config.batch_size = 30;
  std::vector<UploadFile> files;
  // 120 files of 40 KiB in batches of 30 give four batches of 1200 KiB each. The number at the
  // start of the bytes keeps the files different from one another.
  for (int i = 0; i < 4 * 30; ++i) {
    std::string bytes = std::format("member {}", i);
    bytes.resize(40 * 1024, 'x');
    files.push_back(bytes_file(std::format("f{}", i), bytes));
  }
  // The counter belongs to the whole process and may already hold the mappings of earlier tests,
  // so the difference is what counts.
  const std::uint64_t maps_before = platform::mapped_buffer_stats().maps;
  auto statuses = run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config));
  ASSERT_TRUE(statuses.has_value()) << statuses.error().to_string();
  const std::uint64_t maps = platform::mapped_buffer_stats().maps - maps_before;
  ASSERT_GE(puts().size(), 4u * 2) << "packs in each of four batches";
  // What one batch holds at once: per upload slot and for the one being
  // sealed, a body and a sealed pack.
  EXPECT_LE(maps, 2 * (config.file_concurrency + 1)) << puts().size() << " packs";
}

TEST_F(UploadTest, SettingsAndEmptyUploads) {
  server.script(routes({}));
  // The chunk size is far above the limit on purpose: an upload without files returns before its
  // settings are checked, sends nothing and still writes its completion line.
  auto none = run(client.upload_files(UploadRequest{"vol", {}, std::nullopt}, UploadConfig{.chunk_size = 1ull << 40}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_NE(sink->all_text().find("upload complete volume=vol files=0 commits=0"), std::string::npos);

  struct Case {
    std::uint64_t chunk_size, max_pack_bytes;
    std::string error;
  };
  // In the first row both settings are one byte too large and chunk_size is the one reported, so
  // it is checked first. In the second row chunk_size equals the limit and passes: the limit
  // itself is allowed, and the fault is max_pack_bytes.
  const std::vector<Case> cases = {
      {kMaxObjectBytes + 1, kMaxObjectBytes + 1,
       "invalid_argument: upload chunk_size of 67108865 bytes exceeds the 67108864 byte maximum object size"},
      {kMaxObjectBytes, kMaxObjectBytes + 1,
       "invalid_argument: upload max_pack_bytes of 67108865 bytes exceeds the 67108864 byte maximum object size"},
  };
  for (const auto& c : cases) {
    auto refused = run(client.upload_files(UploadRequest{"vol", {bytes_file("a", "x")}, std::nullopt},
                                           UploadConfig{.chunk_size = c.chunk_size, .max_pack_bytes = c.max_pack_bytes}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
  // Settings are checked before the first request, so a refused upload leaves no trace on the
  // server.
  EXPECT_TRUE(server.log().requests.empty());
}

// A failed object upload ends the upload: what was stored stays stored, no
// later batch starts and nothing is committed.
TEST_F(UploadTest, FailedObjectUploadCommitsNothing) {
  // Three different bodies, so each file has an object key of its own by which the test can find
  // it. With batches of two, the failing and the landing file share the first batch and the third
  // file waits in the second.
  const std::string failing = "x", landing = "yy", later = "zzz";
  // The failure comes late, so that the other object of the batch lands first.
  script_upload({ok(commit_answer(2))},
                {route("PUT", "/bucket/" + chunk_key(failing), {R"({"status": 500, "delay_ms": 300})"})});
  UploadConfig config;
  // Keeps the repeats of the 500 answer short, so that the error comes through soon.
  config.max_chunk_retries = 1;
  config.max_pack_bytes = 0;  // one chunk object per file
  config.batch_size = 2;
  auto failed = run(client.upload_files(
      UploadRequest{"vol", {bytes_file("a", failing), bytes_file("b", landing), bytes_file("c", later)}, std::nullopt},
      config));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "transport error: upload chunk failed: HTTP 500");
  EXPECT_EQ(count("CommitVersion"), 0u);
  // Looking at the requests for upload URLs is stricter than looking at the PUTs: the second batch
  // must not have begun at all, not merely have stored nothing.
  for (const auto& asked : calls<v2::RequestUploadURLsRequest>(server, "RequestUploadURLs")) {
    for (const auto& object : asked.objects()) EXPECT_NE(object.object_key(), chunk_key(later));
  }
  // Reads the store directly to show that the object of the batch's other file is still there: a
  // failed upload does not take back what has landed.
  auto kept = run(short_exchange(client.transport(), TransportMethod::kGet, server.url("/bucket/" + chunk_key(landing)), {}, {}));
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(platform::as_text(*kept->body), landing);
}

// An answer held back this long is never waited for by a call that has
// failed already: such a call returns within a fraction of it.
constexpr int kHoldMs = 20000;
// A PUT answered this way is stored like any other, but its answer comes after the hold. A caller
// that waits for it cannot meet the time limits of the tests below.
std::string held() { return std::format(R"({{"store": true, "delay_ms": {}}})", kHoldMs); }

// The first route of a batch to fail in time fails it with its own error,
// and the other route is cancelled there and then: the call returns at
// once, and each of its requests still held by the store has been hung up
// on by then.
TEST_F(UploadTest, TheRouteThatFailsFirstFailsTheBatchAndEndsTheOther) {
  // Three chunks of "big", one after another, and a pack holding "small".
  UploadConfig config;
  config.chunk_size = 100;
  config.max_pack_bytes = 120;
  // One chunk at a time makes the order of the chunk PUTs certain, so that the answers listed in a
  // case go to the first, second and third chunk. The changed bytes at 100 and 200 make these
  // three different objects.
  config.chunk_concurrency = 1;
  config.max_chunk_retries = 1;
  std::string big(300, 'b');
  big[100] = 'c';
  big[200] = 'd';
  const std::vector<UploadFile> files{bytes_file("big", big), bytes_file("small", std::string(20, 's'))};
  // Builds a PUT route that also asks for a body containing "XVN1", the bytes that data packs
  // start with in these tests. route() returns a whole JSON object, so its opening brace is cut
  // off and the condition is written in front. The chunks consist of b, c and d and cannot match.
  auto pack_put = [](std::string action) {
    return std::format(R"({{"body_contains_b64": "{}", {})", testing::base64_encode("XVN1"),
                       route("PUT", "/bucket/*", {std::move(action)}).substr(1));
  };
  struct Case {
    std::string name;
    std::vector<std::string> chunk_puts;  // in turn
    std::string pack_put;
    std::string error;
  };
  // In the second row the first two chunks take 3000 ms each, so the chunk route could not fail
  // before 6000 ms. Returning within 5000 ms with the pack's error shows that the first failure in
  // time counts, not the route that comes first in the plan.
  const std::vector<Case> cases = {
      {"the pack fails while a chunk is held", {held()}, R"({"status": 403})",
       "transport error: upload pack failed: HTTP 403"},
      {"the pack fails before the chunks fail",
       {R"({"store": true, "delay_ms": 3000})", R"({"store": true, "delay_ms": 3000})", R"({"status": 400})"},
       R"({"status": 403})", "transport error: upload pack failed: HTTP 403"},
      {"a chunk fails while the pack is held", {R"({"status": 400})"}, held(),
       "transport error: upload chunk failed: HTTP 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pack route must stand before the general one, whose pattern fits the PUT of a pack as
    // well.
    script_upload({ok(commit_answer(2))}, {pack_put(c.pack_put), route("PUT", "/bucket/*", c.chunk_puts)});
    const double started = testing::steady_ms();
    auto failed = run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config));
    const double returned = testing::steady_ms();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), c.error);
    // The margin is wide for a slow machine, yet far below the 20,000 ms of a held answer: a call
    // that waited for the other route would miss it clearly.
    EXPECT_LT(returned - started, 5000);
    // Asks the fake which requests were still open at the moment the call returned. Checking at a
    // later time would hide a request that was ended only after the return.
    for (const auto& r : server.in_flight_at(returned)) ADD_FAILURE() << r.method << " " << r.path << " left in flight";
    EXPECT_EQ(count("CommitVersion"), 0u);
  }
}

// Out of memory at one of an upload's waits, the first or a later one: the
// call succeeds or fails with the allocation failure, nothing it started is
// left running when it returns, and the client goes on.
TEST_F(UploadTest, AnUploadWhoseWaitsCannotBeMadeLeavesNothingRunning) {
  UploadConfig config;
  config.chunk_size = 100;
  config.max_pack_bytes = 120;
  config.chunk_concurrency = 2;
  // "big" has 301 bytes and so four chunks, the last of a single byte, while "small" goes into a
  // pack. Both routes are therefore at work when a wait fails.
  const std::vector<UploadFile> files{bytes_file("big", std::string(300, 'b') + "c"),
                                      bytes_file("small", std::string(20, 's'))};
  // `n` picks the wait that fails. The steps grow so that the early waits are covered closely and
  // the later ones by samples, without a run for each single wait.
  for (int n : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55}) {
    SCOPED_TRACE(n);
    script_upload({ok(commit_answer(2))});
    const double returned = run_with_one_failed_wait(
        n, [&] { return run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config)); });
    for (const auto& r : server.in_flight_at(returned)) ADD_FAILURE() << r.method << " " << r.path << " left in flight";
  }
  // One more upload with the same client and no failure: the earlier failures must not have left
  // it in a state where it no longer works.
  script_upload({ok(commit_answer(2))});
  auto done = run(client.upload_files(UploadRequest{"vol", files, std::nullopt}, config));
  EXPECT_TRUE(done.has_value()) << done.error().to_string();
}

// A window whose chunk fails ends its file at once, with the PUTs still
// held by the store (of its own or of the other window under way)
// cancelled and hung up on before the call returns.
TEST_F(UploadTest, AFailingChunkWindowEndsTheFileAtOnce) {
  // 100 bytes each with a chunk size of 100, so the file made of both has exactly two chunks with
  // known keys, and each key can be given its own answer.
  const std::string failing(100, 'f'), holding(100, 'h');
  struct Case {
    std::string name;
    std::uint64_t chunk_concurrency;
  };
  // Two chunks per window, or one window of one chunk each with two
  // windows under way.
  for (const Case& c : {Case{"in one window", 4}, Case{"in the next window", 2}}) {
    SCOPED_TRACE(c.name);
    // The failure comes late enough for the other PUT to have been sent.
    script_upload({ok(commit_answer(2))}, {route("PUT", "/bucket/" + chunk_key(failing), {R"({"status": 400, "delay_ms": 200})"}),
                                           route("PUT", "/bucket/" + chunk_key(holding), {held()})});
    UploadConfig config;
    config.chunk_size = 100;
    config.max_pack_bytes = 0;
    config.chunk_concurrency = c.chunk_concurrency;
    const double started = testing::steady_ms();
    // Staging is enough here: it stores the objects as an upload does and leaves out the commit,
    // which this failure would not reach anyway.
    auto failed = run(client.stage_files("vol", {bytes_file("f", failing + holding)}, config));
    const double returned = testing::steady_ms();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "transport error: upload chunk failed: HTTP 400");
    EXPECT_LT(returned - started, 5000);
    const auto log = server.log();
    // Without this the check for open requests would prove nothing: if the held PUT had not been
    // sent, there would be none to hang up on.
    EXPECT_TRUE(std::ranges::any_of(log.requests, [&](const auto& r) { return r.path.ends_with(chunk_key(holding)); }))
        << "the held chunk was never sent";
    for (const auto& r : server.in_flight_at(returned)) ADD_FAILURE() << r.method << " " << r.path << " left in flight";
  }
}

// A 429 on one object holds back the next start of every other object
// request of the same operation, and of that operation only.
TEST_F(UploadTest, ThrottleIsSharedWithinOneOperationOnly) {
  const std::string limited = "aaaa", rejected = "bbbb";
  UploadConfig config;
  config.max_pack_bytes = 0;  // one chunk object per file, both files at once
  // The rate-limited PUT moves the throttle 2 s ahead at once; the other one
  // is rejected 400 ms later, refreshed and sent again without a delay of
  // its own.
  const std::vector<std::string> store = {
      route("PUT", "/bucket/" + chunk_key(limited), {status(429, R"([["retry-after", "2"]])"), R"({"store": true})"}),
      route("PUT", "/bucket/" + chunk_key(rejected), {R"({"status": 403, "delay_ms": 400})", R"({"store": true})"})};
  for (const bool one_operation : {true, false}) {
    SCOPED_TRACE(one_operation ? "one upload" : "two uploads");
    script_upload({}, store);
    if (one_operation) {
      auto staged = run(client.stage_files("vol", {bytes_file("l", limited), bytes_file("r", rejected)}, config));
      ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    } else {
      // Two stagings run side by side on the same client. They share the connection and the
      // transport, so the test shows that the throttle belongs to the operation and not to the
      // client.
      auto staged = run(parallel_for(std::vector<std::string>{limited, rejected}, 2,
                                     [&](std::string data) -> asio::awaitable<VolumeResult<std::size_t>> {
                                       auto one = co_await client.stage_files("vol", {bytes_file("f", data)}, config);
                                       if (!one) co_return std::unexpected(std::move(one.error()));
                                       co_return one->size();
                                     }));
      ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    }
    std::vector<double> limited_at, rejected_at;
    for (const auto& put : puts()) {
      (put.path.ends_with(chunk_key(limited)) ? limited_at : rejected_at).push_back(put.arrival_ms);
    }
    ASSERT_EQ(limited_at.size(), 2u);
    ASSERT_EQ(rejected_at.size(), 2u);
    // Counted from the arrival of the PUT that gets the 429. Within one operation the resend is
    // ready at about 400 ms but is held until about 2000 ms, so at least 1900 is asked. In two
    // operations it goes out at about 400 ms, well below the 1500 allowed.
    const double resent_after = rejected_at[1] - limited_at[0];
    if (one_operation) {
      EXPECT_GE(resent_after, 1900) << "the resend did not wait for the operation's throttle";
    } else {
      EXPECT_LT(resent_after, 1500) << "another operation's rate limit held the resend back";
    }
  }
}

// With one signed-URL permit and either chunk budget, a batch holding
// chunked and packed files at once finishes: neither route is left
// unpolled while the other holds the permit.
TEST_F(UploadTest, BothRoutesProgressUnderOneSignedUrlPermit) {
  // Zero is tried beside one because a budget of zero must be raised to one; taken literally it
  // would leave the chunk route without a single slot.
  for (std::size_t chunk_concurrency : {0, 1}) {
    SCOPED_TRACE(chunk_concurrency);
    script_upload({ok(commit_answer(2))}, {route("PUT", "/bucket/*", {R"({"store": true, "delay_ms": 20})"})});
    // Makes a transport with a single permit from the fixture's transport. The clone uses it,
    // while the fixture's own client keeps its limits.
    auto transport = HttpTransport::with_signed_url_concurrency(client.transport(), 1);
    ASSERT_TRUE(transport.has_value());
    const VolumeClient limited = client.clone_with_transport(*transport);
    UploadConfig config;
    config.chunk_size = 100;
    config.max_pack_bytes = 120;
    config.chunk_concurrency = chunk_concurrency;
    std::vector<UploadFile> files;
    for (int i = 0; i < 3; ++i) files.push_back(bytes_file("big" + std::to_string(i), std::string(450, 'a' + i)));
    // 20 bytes fit a pack of 120 (40 would not): both routes are busy.
    for (int i = 0; i < 6; ++i) files.push_back(bytes_file("s" + std::to_string(i), std::string(20, 'k' + i)));
    auto staged = run(limited.stage_files("vol", files, config));
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    EXPECT_EQ(staged->size(), files.size());
    // Collecting the requests also checks that no two of them overlapped, which is what the single
    // permit demands. The delay of 20 ms per PUT makes an overlap easy to see.
    const auto signed_requests = serialised_signed_requests();
    EXPECT_TRUE(std::ranges::any_of(signed_requests, [](const auto& r) { return r.body.starts_with("XVN1"); }))
        << "no data pack was stored";
  }
}

// The same with remote sources: their ranged reads take the one permit
// too, beside the PUTs of both routes. Under a time limit, since the
// failure this guards against is a hang.
TEST_F(UploadTest, RemoteReadsAndUploadsOfBothRoutesShareOnePermit) {
  std::vector<std::pair<std::string, std::string>> sources;  // path, bytes
  // Large sources hold five different chunks each; small ones fit a pack.
  auto varied = [](std::size_t n, char first) {
    std::string out;
    // The letter changes every 100 bytes, which is the chunk size used below. 450 bytes from A
    // give four full chunks of A, B, C and D and a last one of 50 times E. The second source
    // starts five letters later, so no chunk occurs twice.
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(first + i / 100));
    return out;
  };
  for (int i = 0; i < 2; ++i) sources.emplace_back("/src/big" + std::to_string(i), varied(450, 'A' + 5 * i));
  for (int i = 0; i < 4; ++i) sources.emplace_back("/src/small" + std::to_string(i), std::string(20, 'M' + i));
  for (std::size_t chunk_concurrency : {0, 1}) {
    SCOPED_TRACE(chunk_concurrency);
    server.reset();
    for (const auto& [path, bytes] : sources) {
      // The sources are put into the fake's store before the routes are scripted, so that these
      // PUTs neither meet the delays nor appear among the requests examined later.
      auto put = run(short_exchange(client.transport(), TransportMethod::kPut, server.url(path), {},
                                                platform::share_bytes(bytes)));
      ASSERT_TRUE(put.has_value() && put->status == 201);
    }
    script_upload({}, {route("PUT", "/bucket/*", {R"({"store": true, "delay_ms": 10})"}),
                       route("GET", "/src/*", {R"({"store": true, "delay_ms": 10})"})});
    auto transport = HttpTransport::with_signed_url_concurrency(client.transport(), 1);
    ASSERT_TRUE(transport.has_value());
    const VolumeClient limited = client.clone_with_transport(*transport);
    UploadConfig config;
    config.chunk_size = 100;
    config.max_pack_bytes = 120;
    config.chunk_concurrency = chunk_concurrency;
    std::vector<UploadFile> files;
    for (const auto& [path, bytes] : sources) {
      // Cutting off the five characters of "/src/" leaves a name such as "big0" as the path in the
      // volume. The source is read through the limited transport, so its reads compete with the
      // PUTs for the same permit.
      files.push_back(UploadFile{path.substr(5), UploadContent::remote(server.url(path), limited.transport(), bytes.size()),
                                 std::nullopt});
    }
    files.push_back(bytes_file("inline-big", varied(250, 'a')));
    files.push_back(bytes_file("inline-small", "tiny"));
    // Three results are nested here: the runtime's, the time limit's and the staging's. An empty
    // middle one means that the 30 seconds ran out, which is reported as a hang.
    auto staged = runtime.block_on(platform::timeout(Duration::from_secs(30), limited.stage_files("vol", files, config)));
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->has_value()) << "the upload hung";
    ASSERT_TRUE((*staged)->has_value()) << (*staged)->error().to_string();
    EXPECT_EQ((**staged)->size(), files.size());
    const auto signed_requests = serialised_signed_requests();
    std::size_t reads = 0, chunk_puts = 0, pack_puts = 0;
    for (const auto& r : signed_requests) {
      if (r.method == "GET") ++reads;
      if (r.method == "PUT") ++(r.body.starts_with("XVN1") ? pack_puts : chunk_puts);
    }
    // Two large sources of five slices and four small ones read whole make 14 reads. More would
    // mean that a source was read again, for instance once for hashing and once for sending.
    EXPECT_EQ(reads, 2u * 5 + 4) << "every slice of a remote source is read once";
    // Ten chunks from the two remote sources and three from the inline file of 250 bytes. The
    // small files, remote and inline, appear only in packs.
    EXPECT_GE(chunk_puts, 2u * 5 + 3);
    EXPECT_GE(pack_puts, 1u);
  }
}

TEST_F(UploadTest, DirectoryUploadWalksTheTree) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d/e");
  std::ofstream(dir / "a.txt") << "alpha";
  // 3000 bytes are above the pack limit of 1024 set below, so this file must come out as chunked.
  // a.txt fits into a pack and d/empty has no bytes, which covers three forms of content in one
  // tree.
  std::ofstream(dir / "d/e/b.txt") << std::string(3000, 'b');
  std::ofstream(dir / "d/empty");
  ::chmod((dir / "a.txt").c_str(), 0640);
  script_upload({ok(commit_answer(2))});
  UploadConfig config;
  config.chunk_size = 1024;
  config.max_pack_bytes = 1024;
  auto statuses = run(client.upload_directory("vol", dir.path(), "dev", config));
  ASSERT_TRUE(statuses.has_value()) << statuses.error().to_string();
  ASSERT_EQ(statuses->size(), 1u);
  const auto intent = calls<v2::CommitVersionRequest>(server, "CommitVersion").at(0).intent();
  EXPECT_EQ(intent.ref(), "dev");
  // The upserts are looked up by path, so the test does not depend on the order in which the walk
  // visits the directories.
  std::map<std::string, v2::PathFileDelta> by_path;
  for (const auto& u : intent.path_deltas().upserts()) by_path[u.path()] = u;
  ASSERT_EQ(by_path.size(), 3u);
  // The permissions were set explicitly, so the value does not depend on the umask of the test
  // run.
  EXPECT_EQ(by_path["a.txt"].node().metadata().mode(), 0640u);
  EXPECT_TRUE(by_path["d/e/b.txt"].node().regular().content().has_chunked());
  EXPECT_TRUE(by_path["d/empty"].node().regular().content().has_empty());

  TempDir empty_dir;
  server.script(routes({}));
  // A directory without files ends like an upload without files: an empty result, no request and
  // no commit.
  auto nothing = run(client.upload_directory("vol", empty_dir.path(), std::nullopt, config));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(server.log().requests.empty());
}

// What staging stored is what a serialized intent or a later commit names:
// one upsert per staged file in staging order with its content, every
// stored object referenced once.
TEST_F(UploadTest, StagedFilesBecomeTheIntent) {
  script_upload({ok(commit_answer(2, "rev-1"))});
  UploadConfig config;
  config.chunk_size = 100;
  config.max_pack_bytes = 200;
  std::string large;
  // 100 times a, 100 times b and 50 times c: three different chunks of the size set above. With
  // the two short files in one pack this makes four stored objects.
  for (int i = 0; i < 250; ++i) large.push_back(static_cast<char>('a' + i / 100));
  auto staged = run(client.stage_files(
      "vol", {bytes_file("big", large), bytes_file("s1", "one"), bytes_file("empty", ""), bytes_file("s2", "two")},
      config));
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  ASSERT_EQ(staged->size(), 4u);
  EXPECT_EQ(count("CommitVersion"), 0u);
  // Staging writes neither the upload's info lines nor its batch lines.
  EXPECT_TRUE(sink->at(log::Level::kInfo).empty());
  EXPECT_EQ(sink->all_text().find("upload batch start"), std::string::npos);
  std::set<std::string> stored;
  // Cuts the bucket prefix off the paths of the PUTs, leaving object keys that can be compared
  // with the references in the intent.
  for (const auto& put : puts()) stored.insert(put.path.substr(std::string_view("/bucket/").size()));

  v2::PathRemoveDelta old;
  old.set_path("old");
  old.set_recursive(true);
  auto built = run(client.build_path_intent(client.volume_ref("vol"), *staged, std::nullopt, {old}, {}));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  v2::CommitIntent intent;
  // The intent is written to bytes and read back before it is examined, because a serialized
  // intent is what a caller hands on. A part that did not survive this would be missed by looking
  // at the object in memory.
  ASSERT_TRUE(intent.ParseFromString(built->SerializeAsString()));
  EXPECT_EQ(intent.volume().name(), "vol");
  EXPECT_EQ(intent.ref(), "main");
  EXPECT_TRUE(is_uuid_v7_text(intent.commit_id())) << intent.commit_id();
  ASSERT_EQ(intent.path_deltas().upserts_size(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto& upsert = intent.path_deltas().upserts(i);
    EXPECT_EQ(upsert.path(), (*staged)[i].path);
    EXPECT_EQ(upsert.mode(), 1);
    // Comparing the serialized content covers its form and all its fields at once, whichever route
    // the file took.
    EXPECT_EQ(upsert.node().regular().content().SerializeAsString(), (*staged)[i].content.SerializeAsString());
  }
  ASSERT_EQ(intent.path_deltas().removes_size(), 1);
  EXPECT_EQ(intent.path_deltas().removes(0).path(), "old");
  std::vector<std::string> referenced;
  for (const auto& ref : intent.uploaded_object_references()) referenced.push_back(ref.object_key());
  EXPECT_TRUE(std::is_sorted(referenced.begin(), referenced.end()));
  // The sets must be equal: nothing stored goes unmentioned and nothing unknown is mentioned. A
  // set hides duplicates, so the count of 4 below is needed to show that each key is listed once.
  EXPECT_EQ(std::set<std::string>(referenced.begin(), referenced.end()), stored)
      << "three chunks and one pack, each once";
  EXPECT_EQ(referenced.size(), 4u);

  // Committing the staged files under a caller's id sends the same changes.
  auto status = run(client.commit_path_deltas(client.volume_ref("vol"), *staged, {}, std::nullopt, "rev-1", 3));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  const auto sent = calls<v2::CommitVersionRequest>(server, "CommitVersion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].intent().commit_id(), "rev-1");
  ASSERT_EQ(sent[0].intent().path_deltas().upserts_size(), 4);
  for (int i = 0; i < 4; ++i) {
    // The upserts of the real commit must equal byte for byte those of the intent built earlier,
    // so the two ways from staged files to a commit cannot drift apart.
    EXPECT_EQ(sent[0].intent().path_deltas().upserts(i).SerializeAsString(),
              intent.path_deltas().upserts(i).SerializeAsString());
  }
}

// ---- a tree that changes while it is uploaded ---------------------------------

namespace fs = std::filesystem;

// A tree of files that its writer changes while the tree is uploaded, and
// beside it a directory that only the uploader may read, holding a file of
// the same name as one of the tree's, every byte of it kSecret.
constexpr char kSecret = 'S';

// The outside file has the name and the size of the tree's own "f", 1 MiB. A mix-up would
// therefore show neither in the name nor in the length, just in the bytes: o for the tree's file,
// S for the outside one.
struct ChangingTree {
  explicit ChangingTree(const fs::path& base) : tree(base / "tree"), outside(base / "outside") {
    fs::create_directories(tree / "sub");
    fs::create_directories(outside);
    std::ofstream(tree / "f") << std::string(1 << 20, 'o');
    std::ofstream(tree / "sub/f") << "own sub/f";
    std::ofstream(tree / "g") << "own g";
    std::ofstream(outside / "f") << std::string(1 << 20, kSecret);
  }

  // Puts what `make` makes at a new name in place of `name`, in one step.
  void replace(const std::string& name, const std::function<void(const fs::path&)>& make) const {
    // The new entry is made inside the tree so that the rename stays within one file system. There
    // it replaces the old entry in a single step, and a reader finds either the old entry or the
    // new one but no gap between them.
    const fs::path made = tree / ".new";
    make(made);
    fs::rename(made, tree / name);
  }
  // Swaps `name` with a new link to `target`, in one step, as a writer of
  // the tree can (renameat2 with RENAME_EXCHANGE).
  void swap_for_link(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, tree / ".swap");
    // The exchange works for a file and for a directory that is not empty, which a plain rename
    // could not replace. The old entry lives on under ".swap". A failure throws, since a test
    // whose tree did not change would prove nothing.
    if (::renameat2(AT_FDCWD, (tree / ".swap").c_str(), AT_FDCWD, (tree / name).c_str(), RENAME_EXCHANGE) != 0) {
      throw std::runtime_error(std::format("renameat2: {}", std::strerror(errno)));
    }
  }

  fs::path tree;
  fs::path outside;
};

// Whether some request stored a byte run of the outside file.
bool secret_sent(const testing::FakeHttpServer& server) {
  for (const auto& r : server.log().requests) {
    // A run of 64 is looked for because a single S may well occur in some other request. The
    // tree's own files hold no such run.
    if (r.body.find(std::string(64, kSecret)) != std::string::npos) return true;
  }
  return false;
}

// Fixture for trees that change under the uploader. It has no client of its own: the tests make
// one where the upload runs, which for the first test is a child process.
class ChangingTreeTest : public ::testing::Test {
 protected:
  void script_upload() const {
    server.script(routes({rpc_route("RequestUploadURLs",
                                    {std::format(R"({{"upload_urls": {{"base": "{}"}}}})", server.url("/bucket"))}),
                          rpc_route("CommitVersion", {ok(commit_answer(2))})}));
  }

  FakeHttpServer server{{"--store"}};
  TempDir scratch;
};

// The tree changes at a look-up of one of its paths: the walk's own (before
// it lists a directory or measures a file), or the first after the walk
// (before the file's metadata is taken or its bytes are read). Whatever
// stands there then, a link that leads out (to a file, to a directory), a
// link to a device, a FIFO or another file, the call fails naming the path,
// nothing is committed and nothing of the outside file is stored. Uploaded
// through each route and prepared; with openat2, and where the system
// refuses it and paths are looked up one component at a time.
TEST_F(ChangingTreeTest, WhatTheWalkFoundIsReadOnlyAsItFoundIt) {
  // `at` and `lookup` together fix the moment of the change: just before the given look-up of that
  // path. `named` may differ from what was swapped: with "sub" replaced after the walk, the
  // look-up that fails is the one of "sub/f".
  struct Change {
    std::string name;
    std::string at;  // below the tree
    int lookup;      // 1: the walk's own; 2: the first after the walk
    std::function<void(const ChangingTree&)> change;
    std::string fault;
    std::string named;  // the path the error names, below the tree
  };
  const std::string link = "symbolic link not followed";
  const std::string special = "not a regular file";
  auto to_outside_file = [](const ChangingTree& t) { t.swap_for_link("f", t.outside / "f"); };
  auto to_outside_dir = [](const ChangingTree& t) { t.swap_for_link("sub", t.outside); };
  auto link_to_dir = [](const ChangingTree& t) { t.replace("f", [&](const fs::path& p) { fs::create_symlink(t.outside, p); }); };
  // A FIFO tests more than the type check: opening one for reading in the plain way waits for a
  // writer, so an uploader that opens first and asks later would hang.
  auto fifo = [](const ChangingTree& t) { t.replace("f", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }); };
  // /dev/zero can be read without end, so a link to it that was followed would not lead to a quick
  // failure. It must be refused as a link before any reading.
  auto link_to_zero = [](const ChangingTree& t) { t.replace("f", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }); };
  // The replacement is a regular file of the same 1 MiB, inside the tree. Neither type nor size
  // gives it away, so the uploader has to recognise that it is not the file the walk saw.
  auto other_file = [](const ChangingTree& t) {
    t.replace("f", [](const fs::path& p) { std::ofstream(p) << std::string(1 << 20, 'n'); });
  };
  const std::vector<Change> changes = {
      {"a file swapped for a link to a file outside", "f", 2, to_outside_file, link, "f"},
      {"a subdirectory swapped for a link to a directory outside", "sub/f", 2, to_outside_dir, link, "sub/f"},
      {"a subdirectory swapped for a link to a directory outside before it is listed", "sub", 1, to_outside_dir, link,
       "sub"},
      {"a file that becomes a link to a directory before it is measured", "f", 1, link_to_dir, link, "f"},
      {"a file that becomes a FIFO before it is measured", "f", 1, fifo, special, "f"},
      {"a file that becomes a link to /dev/zero before it is measured", "f", 1, link_to_zero, link, "f"},
      {"a file that becomes a link to a directory", "f", 2, link_to_dir, link, "f"},
      {"a file that becomes a FIFO", "f", 2, fifo, special, "f"},
      {"a file that becomes a link to /dev/zero", "f", 2, link_to_zero, link, "f"},
      {"a file replaced by another", "f", 2, other_file, "file replaced since the walk found it", "f"},
  };
  struct Way {
    std::string name;
    std::optional<std::uint64_t> max_pack_bytes;  // none: prepared, not uploaded
  };
  // The limit of 4 MiB leaves room for the 1 MiB file in a pack, and zero sends it in chunks. The
  // third way computes the identity of the files without storing anything, but has to read them
  // with the same care.
  const Way ways[] = {{"uploaded in a pack", 4 << 20}, {"uploaded in chunks", 0}, {"prepared", std::nullopt}};
  int n = 0;
  // Zero leaves the system as it is. ENOSYS makes openat2 look unknown to the system, so the
  // look-up by single components is tried. Two systems, ten changes and three ways make 60 runs.
  for (const int refused : {0, ENOSYS}) {
    for (const Change& c : changes) {
      for (const Way& way : ways) {
        SCOPED_TRACE(std::format("{}, {}{}", c.name, way.name, refused ? ", without openat2" : ""));
        // Each run gets a tree in a directory of its own, since the change made by the run before
        // is not undone.
        const ChangingTree tree(scratch / std::format("case{}", n++));
        script_upload();
        const std::string url = server.url("/");
        // The work is done in a child because the refused system calls and the look-up hook hold
        // for a whole process and must not reach the next run. The outcome comes back as text,
        // which is then compared in the parent.
        const std::string done = in_child([&]() -> std::string {
          if (refused != 0) {
            if (std::string why = refuse_newer_calls(refused); !why.empty()) return "cannot confine: " + why;
          }
          int seen = 0;
          local_fs::before_walked_lookup = [&](std::string_view relative) {
            // Just the look-ups of the chosen path are counted, because && leaves `seen` alone for
            // the others. The counter passes the wanted number once, so the change happens once.
            if (relative == c.at && ++seen == c.lookup) c.change(tree);
          };
          platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 2}};
          VolumeClient client{url, BearerSession("tok")};
          VolumeResult<void> outcome;
          if (way.max_pack_bytes) {
            UploadConfig config;
            config.max_pack_bytes = *way.max_pack_bytes;
            // A failure of the runtime is returned with a prefix of its own, so that it cannot be
            // taken for the failure the test expects from the upload.
            auto uploaded = runtime.block_on(client.upload_directory("vol", tree.tree, std::nullopt, config));
            if (!uploaded) return "runtime: " + uploaded.error().to_string();
            if (!*uploaded) outcome = std::unexpected(uploaded->error());
          } else {
            auto prepared = runtime.block_on([&]() -> asio::awaitable<VolumeResult<PreparedFiles>> {
              // Preparing does the same two steps as an upload: the walk records what it found,
              // then the files are read. The change can therefore fall between them in this way
              // too.
              ZORBE_CO_TRY(files, co_await collect_local_files(tree.tree));
              co_return co_await prepare_files(std::move(*files), std::nullopt);
            }());
            if (!prepared) return "runtime: " + prepared.error().to_string();
            if (!*prepared) outcome = std::unexpected(prepared->error());
          }
          const std::string text = outcome ? "success" : outcome.error().to_string();
          // If the wanted look-up did not take place, the tree stayed as it was and the result
          // says nothing. The text is then altered so that the comparison below fails and gives
          // the reason.
          return seen < c.lookup ? "the tree was not changed; " + text : text;
        });
        EXPECT_EQ(done, std::format("transport error: {}: \"{}\"", c.fault, (tree.tree / c.named).string()));
        EXPECT_EQ(calls<v2::CommitVersionRequest>(server, "CommitVersion").size(), 0u);
        EXPECT_FALSE(secret_sent(server));
      }
    }
  }
}

// A writer of the tree swaps a file, and a subdirectory, with links leading
// out, back and forth as fast as it can while the tree is uploaded again and
// again: every upload stores only the tree's own bytes, or fails.
TEST_F(ChangingTreeTest, AWriterSwappingInLinksNeverGetsTheOutsideStored) {
  const ChangingTree tree(scratch.path());
  // The links are made before the writer starts, so that its loop consists of exchanges alone and
  // changes the tree as often as it can. An even number of exchanges puts the entries back in
  // their places.
  fs::create_symlink(tree.outside / "f", tree.tree / "link-f");
  fs::create_symlink(tree.outside, tree.tree / "link-sub");
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (bool back = false; !stop; back = !back) {
      for (const auto& [a, b] : {std::pair{"f", "link-f"}, std::pair{"sub", "link-sub"}}) {
        ::renameat2(AT_FDCWD, (tree.tree / a).c_str(), AT_FDCWD, (tree.tree / b).c_str(), RENAME_EXCHANGE);
      }
    }
  });
  platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 2}};
  VolumeClient client{server.url("/"), BearerSession("tok")};
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 40; ++i) {
    script_upload();
    auto uploaded = runtime.block_on(client.upload_directory("vol", tree.tree, std::nullopt, UploadConfig{}));
    ASSERT_TRUE(uploaded);
    std::string outcome = *uploaded ? "success" : uploaded->error().to_string();
    // Cuts the text at its second colon, where the path begins: `transport error: symbolic link
    // not followed: "..."` is counted without the path, so outcomes group by cause. For "success"
    // the first search finds nothing, npos + 1 wraps to 0, the second finds nothing either, and
    // the text stays whole.
    outcome = outcome.substr(0, outcome.find(':', outcome.find(':') + 1));
    ++outcomes[outcome];
    // Checked after each upload, as the next script replaces what was recorded. Success and
    // failure are both accepted, since the timing decides which one it is; only the outside bytes
    // are forbidden.
    EXPECT_FALSE(secret_sent(server)) << "upload " << i;
  }
  stop = true;
  // The writer must have ended before `tree` and `stop` go out of scope, because its loop uses
  // both by reference.
  writer.join();
  // The counts are printed, not tested: they show a reader how often the swaps really hit an
  // upload.
  for (const auto& [outcome, count] : outcomes) std::cout << count << " x " << outcome << "\n";
}

// ---- prepared files -----------------------------------------------------------

class PreparedTest : public UploadTest {
 protected:
  void SetUp() override {
    // Must be called explicitly because this override hides it; without it the log sink would not
    // be installed. Afterwards two small local files are written and prepared, so each test starts
    // with a known identity of the files on disk.
    UploadTest::SetUp();
    std::ofstream(dir / "a.txt") << "alpha";
    std::ofstream(dir / "b.txt") << "bravo";
    std::vector<UploadFile> files;
    for (std::string name : {"a.txt", "b.txt"}) {
      auto content = UploadContent::local_path_blocking(dir / name);
      ASSERT_TRUE(content.has_value());
      files.push_back(UploadFile{name, *content, std::nullopt});
    }
    auto got = runtime.block_on(prepare_files(std::move(files), std::nullopt));
    ASSERT_TRUE(got.has_value() && got->has_value());
    prepared = std::move(**got);
  }

  // The answer names the commit id of the prepared files, since that is the commit being asked
  // about. The version is added on request: resolving ends with a version, so the answer that is
  // to end it must carry one.
  std::string status_answer(int result, bool with_version = false) const {
    v2::GetCommitStatusResponse response;
    response.mutable_status()->set_commit_id(prepared.commit_id);
    response.mutable_status()->set_result(static_cast<v2::CommitResult>(result));
    if (with_version) response.mutable_status()->mutable_version()->set_commit_id(prepared.commit_id);
    return ok(response);
  }
  std::string commit_of(int result) const {
    v2::CommitVersionResponse response = commit_answer(result, prepared.commit_id);
    // A commit that landed answers with its version, which the resolution returns. For pending and
    // rebase there is no version yet.
    if (result == 2) response.mutable_status()->mutable_version()->set_commit_id(prepared.commit_id);
    return ok(response);
  }
  VolumeResult<v2::VersionInfo> resolve(ResolveConfig config) {
    return run(client.resolve_prepared_files("vol", v2::VOLUME_KIND_SOURCE_CODE, prepared, config));
  }

  TempDir dir;
  PreparedFiles prepared;
  // pending_replay is as long as the timeout, so with these settings a pending commit is polled
  // and not sent again. The tests of the replay lower it to 200 ms.
  ResolveConfig fast{.upload = {}, .timeout = ms(5000), .poll_interval = ms(10), .pending_replay = ms(5000)};
};

// Staging prepared files measures each local file again and checks the
// staged set against the prepared identity once its objects are stored.
TEST_F(PreparedTest, StagingPreparedFiles) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;  // empty: staged
    bool uploads;
  };
  // The rows build on each other, because the files are not restored: "unchanged" has to come
  // first, and "deleted" runs with an already altered a.txt. A change of the bytes is noticed when
  // the staged set is compared, after objects were stored. A missing file fails while it is
  // measured, before anything is sent.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, "", true},
      {"same size, other bytes", [&] { std::ofstream(dir / "a.txt") << "ALPHA"; },
       "failed_precondition: files changed after preparation", true},
      {"grown", [&] { std::ofstream(dir / "a.txt") << "alphabet"; },
       "failed_precondition: files changed after preparation", true},
      {"deleted", [&] { std::filesystem::remove(dir / "b.txt"); }, "transport error: No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    server.script(routes({rpc_route("RequestUploadURLs", {upload_urls()})}));
    auto staged = run(client.stage_prepared_files("vol", prepared, UploadConfig{}));
    EXPECT_EQ(!puts().empty(), c.uploads);
    // Staging only stores objects: it neither creates the volume nor commits, whatever its
    // outcome.
    EXPECT_EQ(count("CommitVersion") + count("CreateVolume"), 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    ASSERT_EQ(staged->size(), 2u);
    // The identity computed from what was staged must be the one found when preparing. This is the
    // comparison that fails in the rows with changed bytes.
    EXPECT_EQ(file_tree_commit_id(prepared.ref_name, *staged), prepared.commit_id);
  }
}

TEST_F(PreparedTest, ResolvePaths) {
  const std::string not_found = connect_error("not_found", "no commit");
  // The last four numbers are the expected calls per method. Zero in `status_calls` means not
  // checked: while the replay is waited for, the number of polls depends on the speed of the
  // machine.
  struct Case {
    std::string name;
    std::vector<std::string> statuses;
    std::vector<std::string> commits;
    std::uint64_t pending_replay_ms;
    std::size_t status_calls, creates, commit_calls, stagings;
    // For a replay: the method whose first answer was pending; the last
    // commit must come pending_replay_ms after it at the earliest.
    std::string pending_from = "";
  };
  // Reading one row: in "rebase then status then commit" the first status is not_found, so the
  // volume is created, the files are staged and the commit is sent. It must be rebased, the next
  // status says the same, and the commit is sent again without a second staging. A commit found
  // pending is waited for first, and sent again once pending_replay has passed.
  const std::vector<Case> cases = {
      {"already committed", {status_answer(2, true)}, {}, 5000, 1, 0, 0, 0},
      {"create then commit", {not_found}, {commit_of(2)}, 5000, 1, 1, 1, 1},
      {"rebase then status then commit",
       {not_found, status_answer(3)},
       {commit_of(3), commit_of(2)},
       5000, 2, 1, 2, 1},
      {"pending of another process lands meanwhile", {status_answer(1), status_answer(2, true)}, {}, 5000, 2, 0, 0, 0},
      {"pending of another process replayed", {status_answer(1)}, {commit_of(2)}, 200, 0, 0, 1, 1, "GetCommitStatus"},
      {"own pending commit lands", {not_found, status_answer(2, true)}, {commit_of(1)}, 5000, 2, 1, 1, 1},
      {"own pending commit replayed", {not_found, status_answer(1)}, {commit_of(1), commit_of(2)}, 200, 0, 1, 2, 1,
       "CommitVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume exists already in these runs. The resolution must take that answer as success and
    // go on to stage and commit.
    server.script(routes({rpc_route("GetCommitStatus", c.statuses),
                          rpc_route("CreateVolume", {connect_error("already_exists", "exists", 409)}),
                          rpc_route("RequestUploadURLs", {upload_urls()}), rpc_route("CommitVersion", c.commits)}));
    ResolveConfig config = fast;
    config.pending_replay = ms(c.pending_replay_ms);
    auto version = resolve(config);
    ASSERT_TRUE(version.has_value()) << version.error().to_string();
    EXPECT_EQ(version->commit_id(), prepared.commit_id);
    if (c.status_calls > 0) {
      EXPECT_EQ(count("GetCommitStatus"), c.status_calls);
    }
    EXPECT_EQ(count("CreateVolume"), c.creates);
    EXPECT_EQ(count("RequestUploadURLs"), c.stagings) << "the files are staged at most once";
    const auto commits = calls<v2::CommitVersionRequest>(server, "CommitVersion");
    EXPECT_EQ(commits.size(), c.commit_calls);
    for (const auto& commit : commits) {
      // A repeated commit must be the same intent to the byte. That lets the service recognise a
      // replay of a pending commit instead of seeing a second change.
      EXPECT_EQ(commit.intent().SerializeAsString(), commits[0].intent().SerializeAsString());
      EXPECT_EQ(commit.intent().commit_id(), prepared.commit_id);
      // The single removal stands for clearing the old tree, and the two upserts are a.txt and
      // b.txt. Together they replace the content of the volume by the prepared files.
      ASSERT_EQ(commit.intent().path_deltas().removes_size(), 1);
      EXPECT_EQ(commit.intent().path_deltas().upserts_size(), 2);
    }
    if (!c.pending_from.empty()) {
      std::optional<double> pending_at, last_commit_at;
      for (const auto& r : server.log().requests) {
        // The first request to the pending method is kept and the last commit is overwritten on
        // each match. If the pending answer came from CommitVersion itself, the first commit is
        // the start of the wait and the last one is the replay.
        if (!pending_at && r.path == service_path(c.pending_from)) pending_at = r.arrival_ms;
        if (r.path == service_path("CommitVersion")) last_commit_at = r.arrival_ms;
      }
      ASSERT_TRUE(pending_at && last_commit_at);
      // The client counts the wait on the wall clock in whole milliseconds,
      // so it may end up to one millisecond before the fake's finer clock
      // says it has.
      EXPECT_GE(*last_commit_at - *pending_at, static_cast<double>(c.pending_replay_ms) - 1.0);
    }
  }
}

TEST_F(PreparedTest, ResolveFailures) {
  const std::string not_found = connect_error("not_found", "no commit");
  // An aborted commit is a final answer: asking again could not change it, so the resolution ends
  // with an error rather than polling until the deadline.
  server.script(routes({rpc_route("GetCommitStatus", {status_answer(4)})}));
  auto aborted = resolve(fast);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().to_string(), "failed_precondition: file set commit failed: Aborted");

  server.script(routes({}));
  // With no time at all the deadline is reached before the first request, so the call reports the
  // time-out and the server sees nothing.
  auto no_time = resolve(ResolveConfig{.upload = {}, .timeout = ms(0)});
  ASSERT_FALSE(no_time.has_value());
  EXPECT_EQ(no_time.error().to_string(), "deadline_exceeded: timed out resolving prepared files for volume \"vol\"");
  EXPECT_TRUE(server.log().requests.empty());

  auto no_kind = run(client.resolve_prepared_files("vol", v2::VOLUME_KIND_UNSPECIFIED, prepared, fast));
  ASSERT_FALSE(no_kind.has_value());
  EXPECT_EQ(no_kind.error().to_string(), "invalid_argument: prepared file resolution requires a source-code volume");

  // Service unavailable on every status request: retried until the deadline.
  server.script(routes({rpc_route("GetCommitStatus", {connect_error("unavailable", "down", 503)})}));
  auto timed_out = resolve(ResolveConfig{.upload = {}, .timeout = ms(300), .poll_interval = ms(10)});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().is_rpc(StatusCode::kDeadlineExceeded));

  // The object store failing is a delivery failure: the staging is
  // repeated at every poll until the deadline.
  server.script(routes({rpc_route("GetCommitStatus", {not_found}), rpc_route("CreateVolume", {ok(v2::CreateVolumeResponse())}),
                        rpc_route("RequestUploadURLs", {upload_urls()}), route("PUT", "/bucket/*", {status(500)})}));
  // Long enough for two passes on a loaded machine.
  ResolveConfig store_down{.upload = {}, .timeout = ms(1500), .poll_interval = ms(20)};
  // Makes each staging give up on the 500 quickly, so that at least two passes fit into the 1500
  // ms.
  store_down.upload.max_chunk_retries = 1;
  auto store_failed = resolve(store_down);
  ASSERT_FALSE(store_failed.has_value());
  EXPECT_EQ(store_failed.error().to_string(),
            "deadline_exceeded: timed out resolving prepared files for volume \"vol\"");
  // Staging is repeated after a delivery failure, but the volume is created once: a step that
  // succeeded is not done again in the next pass.
  EXPECT_GE(count("RequestUploadURLs"), 2u);
  EXPECT_EQ(count("CreateVolume"), 1u);

  // Same size, other bytes: the staged identity differs.
  std::ofstream(dir / "a.txt") << "ALPHA";
  server.script(routes({rpc_route("GetCommitStatus", {not_found}), rpc_route("CreateVolume", {ok(v2::CreateVolumeResponse())}),
                        rpc_route("RequestUploadURLs", {upload_urls()})}));
  // Unlike the failing store, this is not repeated: the files on disk no longer match the prepared
  // identity, and another pass would read the same bytes.
  auto changed = resolve(fast);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().to_string(), "failed_precondition: files changed after preparation");
  EXPECT_EQ(count("CommitVersion"), 0u);

  // A prepared file that can no longer be read locally ends the call at
  // once with its own cause, not with a time-out after retrying.
  struct LocalCase {
    std::string name;
    std::function<void()> damage;
    std::string error;
  };
  // The second row depends on the first, which removed b.txt and so made room for a directory of
  // that name. Both name b.txt although a.txt has changed as well: reading fails before the
  // identities can be compared.
  const std::vector<LocalCase> local = {
      {"deleted", [&] { std::filesystem::remove(dir / "b.txt"); },
       "transport error: cannot open prepared file \"b.txt\": No such file or directory"},
      {"replaced by a directory", [&] { std::filesystem::create_directory(dir / "b.txt"); },
       "transport error: cannot read prepared file \"b.txt\": Is a directory"},
  };
  for (const auto& c : local) {
    SCOPED_TRACE(c.name);
    c.damage();
    server.script(routes({rpc_route("GetCommitStatus", {not_found}), rpc_route("CreateVolume", {ok(v2::CreateVolumeResponse())}),
                          rpc_route("RequestUploadURLs", {upload_urls()})}));
    // The timeout is a whole minute, so a resolution that kept polling on this error would be
    // noticed. The fault must end it in the first pass instead.
    auto failed = resolve(ResolveConfig{.upload = {}, .timeout = ms(60000), .poll_interval = ms(10)});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), c.error);
    // The error keeps the transport kind, which is otherwise polled again. The single status
    // request below shows that a local fault is kept apart from a delivery failure of the same
    // kind.
    EXPECT_EQ(failed.error().python_code(), "transport");
    EXPECT_EQ(count("GetCommitStatus"), 1u);
    EXPECT_EQ(count("CommitVersion"), 0u);
  }
}

}  // namespace
}  // namespace zorbe::volume
