/*
 * Runs the volume operations and the commit author lookup against a scripted HTTP server, then
 * checks the results, the requests that arrived, the cached volume ids and the log lines. A
 * typical test scripts the answers per route, seeds or reads the id cache, runs a coroutine to its
 * end and inspects what the server recorded. The cache maps volume names to ids and is shared by
 * clients cloned from one another, so the order of stores, calls and lookups within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "async_fixture.h"
#include "operations/author.h"
#include "operations/operations.h"
#include "transport/channel.h"
#include "volume_fake.h"

namespace zorbe::volume {
namespace {

namespace log = platform::log;
using testing::FakeHttpServer;
using namespace test;

// The log sink is installed for each test and removed afterwards, so lines captured in one test do
// not reach the next one's sink.
class OperationsTest : public AsyncFixture {
 protected:
  void SetUp() override { log::set_sink(sink); }
  void TearDown() override { log::set_sink(nullptr); }

  v2::GetVolumeResponse volume_answer(std::string id, std::string name) {
    v2::GetVolumeResponse answer;
    answer.mutable_volume()->set_volume_id(std::move(id));
    answer.mutable_volume()->set_name(std::move(name));
    return answer;
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  // Members are initialised in declaration order, and the client takes its address from the
  // server, so the server has to stay declared first.
  FakeHttpServer server;
  VolumeClient client{server.url("/"), BearerSession("tok")};
  std::shared_ptr<platform::HttpClient> http_client() override { return client.transport().client(); }
};

TEST_F(OperationsTest, VolumeIdCacheRules) {
  EXPECT_EQ(client.volume_ref("a").volume_id(), "");
  EXPECT_EQ(client.volume_ref("a").name(), "a");
  // Neither an empty id nor an empty name leaves an entry that a lookup can see. An empty id in a
  // VolumeRef means "address by name", so it must not pass for a cached value.
  channel_of(client).volume_ids->store("a", "");
  channel_of(client).volume_ids->store("", "id");
  EXPECT_EQ(client.volume_ref("a").volume_id(), "");
  EXPECT_EQ(client.volume_ref("").volume_id(), "");
  channel_of(client).volume_ids->store("a", "id1");
  channel_of(client).volume_ids->store("a", "id2");
  EXPECT_EQ(client.volume_ref("a").volume_id(), "id2");
  EXPECT_EQ(client.volume_ref("A").volume_id(), "");  // exact, byte-wise names

  // A copy on another transport shares the cache both ways.
  VolumeClient copy = client.clone_with_transport(HttpTransport());
  channel_of(copy).volume_ids->store("b", "idb");
  EXPECT_EQ(client.volume_ref("b").volume_id(), "idb");
  channel_of(client).volume_ids->evict("a");
  EXPECT_EQ(copy.volume_ref("a").volume_id(), "");
}

// Exactly one of the two arguments must be given; none or both yields no selector.
TEST(VersionSelectorTest, EitherOneOrNone) {
  EXPECT_FALSE(version_selector(std::nullopt, std::nullopt).has_value());
  EXPECT_FALSE(version_selector(7, "main").has_value());
  // The largest 64-bit value shows that ids pass through whole, without a signed or narrower type
  // on the way.
  auto by_id = version_selector(std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->version_id(), std::numeric_limits<std::uint64_t>::max());
  // Presence is decided by the optional, not by its content: an empty ref name still selects the
  // ref_name case.
  auto by_ref = version_selector(std::nullopt, "");
  ASSERT_TRUE(by_ref.has_value());
  EXPECT_EQ(by_ref->selector_case(), v2::VersionSelector::kRefName);
}

// Every volume-addressed operation with a stale cached id: lookups resend
// once by name, changes return not_found; all of them drop the id.
TEST_F(OperationsTest, StaleCachedIdByOperation) {
  struct Case {
    std::string method;
    bool resends;
    std::function<asio::awaitable<VolumeResult<bool>>(const VolumeClient&, v2::VolumeRef)> call;
  };
  // Wraps a client method and an empty request into one callable shape, so that operations with
  // different request and response types fit in the same table. The answer is reduced to true
  // because only success or the error matters here.
  auto op = [](auto member, auto request) {
    return [member, request](const VolumeClient& c, v2::VolumeRef ref) -> asio::awaitable<VolumeResult<bool>> {
      // The captures are const, so the volume goes into a copy. The returned lambda is itself a
      // coroutine that reads its captures through the closure object, which therefore has to
      // outlive the run; the cases vector keeps it alive.
      auto r = request;
      *r.mutable_volume() = std::move(ref);
      auto answer = co_await (c.*member)(std::move(r));
      if (!answer) co_return std::unexpected(answer.error());
      co_return true;
    };
  };
  const std::vector<Case> cases = {
      {"ListFiles", true, op(&VolumeClient::list_files, v2::ListFilesRequest())},
      {"GetFile", true, op(&VolumeClient::get_file, v2::GetFileRequest())},
      {"GetVolume", true, op(&VolumeClient::get_volume, v2::GetVolumeRequest())},
      {"ListRefs", true, op(&VolumeClient::list_refs, v2::ListRefsRequest())},
      {"ListVolumeVersions", true, op(&VolumeClient::list_volume_versions, v2::ListVolumeVersionsRequest())},
      {"GetCommitStatus", true, op(&VolumeClient::get_commit_status, v2::GetCommitStatusRequest())},
      {"CreateRef", false, op(&VolumeClient::create_ref, v2::CreateRefRequest())},
      {"DeleteRef", false, op(&VolumeClient::delete_ref, v2::DeleteRefRequest())},
      {"DeleteVolume", false, op(&VolumeClient::delete_volume, v2::DeleteVolumeRequest())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The second answer is there for the resend. For CreateRef, DeleteRef and DeleteVolume it must
    // stay unused, which the request count of one confirms.
    server.script(routes({rpc_route(c.method, {connect_error("not_found", "gone"), status(200)})}));
    channel_of(client).volume_ids->store("a", "stale");
    // The sink gathers warnings over all the cases, so only lines past this mark belong to the
    // current one.
    auto before = sink->at(log::Level::kWarn).size();
    auto result = run(c.call(client, client.volume_ref("a")));
    auto requests = server.log().requests;
    EXPECT_EQ(client.volume_ref("a").volume_id(), "");
    auto warnings = sink->at(log::Level::kWarn);
    std::vector<std::string> added(warnings.begin() + static_cast<std::ptrdiff_t>(before), warnings.end());
    if (c.resends) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_EQ(requests.size(), 2u);
      // Any of the request types can be parsed as ListRefsRequest here, because only the volume
      // field is set by the test and protobuf keeps the same wire form for the same field number
      // and type.
      v2::ListRefsRequest first, second;  // every request has `volume` as field 1
      first.ParseFromString(requests[0].body);
      second.ParseFromString(requests[1].body);
      EXPECT_EQ(first.volume().volume_id(), "stale");
      EXPECT_EQ(second.volume().volume_id(), "");
      EXPECT_EQ(second.volume().name(), "a");
      // The failed first call is logged before the retry notice, so a resend that succeeds still
      // leaves two warnings.
      ASSERT_EQ(added.size(), 2u);
      EXPECT_TRUE(added[0].starts_with(std::format("rpc {} failed", c.method))) << added[0];
      EXPECT_EQ(added[1], std::format("rpc {} not found with cached volume_id volume=a, retrying by name", c.method));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), VolumeClientError::rpc(StatusCode::kNotFound, "gone"));
      EXPECT_EQ(requests.size(), 1u);
      ASSERT_EQ(added.size(), 1u);  // only the failure line of the call itself
    }
  }
}

TEST_F(OperationsTest, NotFoundByNameOrWithoutConnectBodyIsReturnedAsIs) {
  // The name "never" has no cached id, so its request already goes out by name and there is
  // nothing to fall back to. The single not_found is the final answer.
  server.script(routes({rpc_route("ListFiles", {connect_error("not_found", "no volume")}),
                        rpc_route("ListRefs", {status(404)})}));
  v2::ListFilesRequest by_name;
  *by_name.mutable_volume() = client.volume_ref("never");
  auto listed = run(client.list_files(by_name));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is_rpc(StatusCode::kNotFound));

  // A bare 404 reads as unimplemented: no fallback, the id stays.
  channel_of(client).volume_ids->store("a", "vid");
  v2::ListRefsRequest refs;
  *refs.mutable_volume() = client.volume_ref("a");
  auto answered = run(client.list_refs(refs));
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(answered.error().is_rpc(StatusCode::kUnimplemented));
  // One request per operation: neither failure caused a resend.
  EXPECT_EQ(server.log().requests.size(), 2u);
  EXPECT_EQ(client.volume_ref("a").volume_id(), "vid");
  for (const auto& line : sink->at(log::Level::kWarn)) EXPECT_EQ(line.find("retrying by name"), std::string::npos);
}

TEST_F(OperationsTest, OperationsThatLearnAndForgetIds) {
  v2::CreateVolumeResponse created;
  created.mutable_volume()->set_volume_id("id-new");
  created.mutable_volume()->set_name("new");
  v2::GetCommitStatusResponse status_answer;
  status_answer.mutable_status()->mutable_volume()->set_volume_id("id-st");
  status_answer.mutable_status()->mutable_volume()->set_name("st");
  // Answers on a route are used in order. CreateVolume and GetCommitStatus first return a volume
  // and then an empty message, and the calls below depend on that sequence.
  server.script(routes({rpc_route("CreateVolume", {ok(created), ok(v2::CreateVolumeResponse())}),
                        rpc_route("GetVolume", {ok(volume_answer("id-srv", "Server-Name"))}),
                        rpc_route("GetCommitStatus", {ok(status_answer), ok(v2::GetCommitStatusResponse())}),
                        rpc_route("DeleteVolume", {connect_error("permission_denied", "no", 403)}),
                        rpc_route("ListFiles", {ok(v2::ListFilesResponse())})}));
  ASSERT_TRUE(run(client.create_volume(v2::CreateVolumeRequest())).has_value());
  EXPECT_EQ(client.volume_ref("new").volume_id(), "id-new");
  // The next call on that name sends the id the create reported.
  v2::ListFilesRequest list;
  *list.mutable_volume() = client.volume_ref("new");
  ASSERT_TRUE(run(client.list_files(list)).has_value());
  EXPECT_EQ(calls<v2::ListFilesRequest>(server, "ListFiles").at(0).volume().volume_id(), "id-new");

  // An answer without a volume stores nothing.
  ASSERT_TRUE(run(client.create_volume(v2::CreateVolumeRequest())).has_value());

  // GetVolume stores the name the service reports.
  v2::GetVolumeRequest get;
  *get.mutable_volume() = client.volume_ref("asked");
  ASSERT_TRUE(run(client.get_volume(get)).has_value());
  EXPECT_EQ(client.volume_ref("Server-Name").volume_id(), "id-srv");
  EXPECT_EQ(client.volume_ref("asked").volume_id(), "");

  // GetCommitStatus stores its status' volume; an answer without status
  // is no error.
  auto status = run(client.get_commit_status(v2::GetCommitStatusRequest()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(client.volume_ref("st").volume_id(), "id-st");
  auto bare = run(client.get_commit_status(v2::GetCommitStatusRequest()));
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->has_status());

  // DeleteVolume forgets the id even when the deletion was refused.
  v2::DeleteVolumeRequest del;
  *del.mutable_volume() = client.volume_ref("new");
  auto deleted = run(client.delete_volume(del));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().is_rpc(StatusCode::kPermissionDenied));
  EXPECT_EQ(client.volume_ref("new").volume_id(), "");
}

// The result has three outcomes: a version, a success without a version while nothing is
// committed, and a decode error when a committed status contradicts what was asked.
TEST(CommittedVersionTest, Table) {
  v2::CommitStatus committed;
  committed.set_result(v2::COMMIT_RESULT_COMMITTED);
  committed.mutable_version()->set_commit_id("c1");
  committed.mutable_version()->set_version_id(9);
  auto found = committed_version(&committed, "c1");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version_id(), 9u);

  // A null status counts as not committed yet, not as an error.
  EXPECT_FALSE(committed_version(nullptr, "c1")->has_value());
  // The copy keeps the version and the matching commit id "c1", so an empty result shows that the
  // pending state alone decides.
  v2::CommitStatus pending = committed;
  pending.set_result(v2::COMMIT_RESULT_PENDING);
  EXPECT_FALSE(committed_version(&pending, "c1")->has_value());
  EXPECT_EQ(committed_version(&committed, "c2").error(),
            VolumeClientError::decode("committed version has an unexpected commit identity"));
  // This changes the shared status, so it has to come after the checks that need its version.
  committed.clear_version();
  EXPECT_EQ(committed_version(&committed, "c1").error(),
            VolumeClientError::decode("committed file set has no version"));
}

class AuthorTest : public OperationsTest {
 protected:
  // An empty base means the root of the fake server. Each call builds a separate client, so
  // lookups cached by one are not seen by the next.
  VolumeClient make(BearerSession session, std::string base = "") {
    return VolumeClient(base.empty() ? server.url("/") : base, std::move(session));
  }
  // Builds one scripted answer as JSON. The body is quoted as a string because it is often JSON
  // itself, and the doubled braces are std::format escapes.
  std::string who_am_i(std::string body, int code = 200) {
    return std::format(R"({{"status": {}, "body": {}}})", code, testing::json_quote(body));
  }
  void script(std::vector<std::string> answers) {
    server.script(routes({route("GET", "/v1/who-am-i", std::move(answers))}));
  }
};

TEST_F(AuthorTest, ConfiguredAuthorNeedsNoLookup) {
  BearerSession session("tok");
  // An empty author is still a configured one: it is returned as a present, empty string and no
  // request is made.
  session.commit_author = "";
  auto c = make(session);
  EXPECT_EQ(run(resolve_commit_author(c)), std::optional<std::string>(""));
  EXPECT_TRUE(server.log().requests.empty());
}

// The author has the form zorbe:environment:agent:user. The session's environment wins over the
// answer's, so the first client gives e1 although the server says e2; the second has none and
// takes e2. The user comes from the answer in both cases, hence two requests.
TEST_F(AuthorTest, EnvironmentFromSessionOrAnswer) {
  script({who_am_i(R"({"user": "u", "environment_id": "e2"})")});
  BearerSession with_env("tok");
  with_env.env_id = "e1";
  EXPECT_EQ(run(resolve_commit_author(make(with_env))), "zorbe:e1:agent:u");
  EXPECT_EQ(run(resolve_commit_author(make(BearerSession("tok")))), "zorbe:e2:agent:u");
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_values("authorization"), std::vector<std::string>{"Bearer tok"});
}

TEST_F(AuthorTest, NoAuthorIsCachedForTheFamily) {
  script({who_am_i(R"({"user": "u"})")});
  // Two trailing slashes go before "/v1/who-am-i".
  auto c = make(BearerSession("tok"), server.url("//"));
  // The answer has a user but no environment, and the session sets none either, so no author can
  // be built. That outcome is remembered as well: the clone below gets it without a second
  // request.
  EXPECT_EQ(run(resolve_commit_author(c)), std::nullopt);
  EXPECT_EQ(run(resolve_commit_author(c.clone_with_transport(HttpTransport()))), std::nullopt);
  auto requests = server.log().requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/who-am-i");
}

// A failed lookup is not reported as an error; the caller just gets no author. Bad statuses leave
// a debug line, while an empty user or a body that is not JSON gives none starting with
// "who-am-i".
TEST_F(AuthorTest, FailedLookupsGiveNoAuthor) {
  struct Case {
    std::string answer;
    bool refresher;
    std::size_t requests;
    std::vector<std::string> debug;
  };
  const std::vector<Case> cases = {
      {who_am_i("oops", 500), false, 1, {"who-am-i returned status 500"}},
      {who_am_i("", 401), false, 1, {"who-am-i returned status 401"}},
      // With a refresher: one resend with the new token, whose 401 is final.
      {who_am_i("", 401), true, 2, {"who-am-i returned status 401"}},
      {who_am_i(R"({"user": "", "environment_id": "e"})"), false, 1, {}},
      {who_am_i("not json"), false, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Only one answer is scripted, yet the refresher case sends two requests, so it relies on the
    // fake repeating its last answer.
    script({c.answer});
    auto before = sink->at(log::Level::kDebug).size();
    BearerSession session("old");
    if (c.refresher) {
      session = session.with_token_refresher([]() -> asio::awaitable<VolumeResult<std::string>> { co_return "new"; });
    }
    EXPECT_EQ(run(resolve_commit_author(make(session))), std::nullopt);
    auto requests = server.log().requests;
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].header_values("authorization"), std::vector<std::string>{"Bearer new"});
    }
    auto debug = sink->at(log::Level::kDebug);
    std::vector<std::string> added;
    for (auto i = before; i < debug.size(); ++i) {
      // Other debug lines may appear during the call; only those of the lookup are compared.
      if (debug[i].starts_with("who-am-i")) added.push_back(debug[i]);
    }
    EXPECT_EQ(added, c.debug);
  }
}

// The first answer is a 401, the refresher supplies a new token, and the second request gets the
// user and environment, so the author comes out as if the first try had worked.
TEST_F(AuthorTest, ResendAfterRefreshCanSucceed) {
  script({who_am_i("", 401), who_am_i(R"({"user": "u", "environment_id": "e"})")});
  auto session = BearerSession("old").with_token_refresher(
      []() -> asio::awaitable<VolumeResult<std::string>> { co_return "new"; });
  EXPECT_EQ(run(resolve_commit_author(make(session))), "zorbe:e:agent:u");
}

}  // namespace
}  // namespace zorbe::volume
