#include <blake3.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "async_fixture.h"
#include "confined_child.h"
#include "volume_fake.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/testing/temp_dir.h"
#include "operations/to_disk.h"
#include "content/local_files.h"

namespace zorbe::volume {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::FakeHttpServer;
using namespace test;
using local_fs::file_time;

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  std::string out;
  for (std::uint8_t b : digest) out += std::format("{:02x}", b);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything below `root` and `root` itself, links not followed: path,
// mode, time and a file's bytes.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<fs::path> paths = {root};
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
  std::vector<std::string> out;
  for (const fs::path& path : paths) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    out.push_back(std::format("{} {:o} {}.{} {}", path.string(), st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                              S_ISREG(st.st_mode) ? read_file(path) : ""));
  }
  return out;
}

v2::GetFileResponse file_answer(std::uint64_t size, std::string hash = "") {
  v2::GetFileResponse answer;
  answer.mutable_file()->set_size(size);
  answer.mutable_file()->set_hash(std::move(hash));
  answer.mutable_version()->set_version_id(42);
  return answer;
}

v2::GetFileResponse inline_answer(std::string_view content, std::optional<std::uint64_t> size = {}) {
  auto answer = file_answer(size.value_or(content.size()));
  answer.set_inline_data(std::string(content));
  return answer;
}

// A listed entry, a page of them, and a GetFile answer of inline content.
v2::FileInfo entry(std::string path, int kind, std::optional<std::uint32_t> mode = {}, std::int64_t mtime = 0) {
  v2::FileInfo info;
  info.set_path(std::move(path));
  info.set_kind(kind);
  if (mode) info.set_mode(*mode);
  if (mtime) info.mutable_updated_at()->set_seconds(mtime);
  return info;
}

v2::ListFilesResponse page(std::vector<v2::FileInfo> files, std::string next = "") {
  v2::ListFilesResponse answer;
  for (auto& f : files) *answer.add_files() = std::move(f);
  answer.set_next_cursor(std::move(next));
  return answer;
}

std::string get_file_route(std::string path, std::string content) {
  auto answer = inline_answer(content);
  answer.mutable_file()->set_path(path);
  return rpc_route_for("GetFile", path, {ok(answer)});
}

class DownloadTest : public AsyncFixture {
 protected:
  void SetUp() override { log::set_sink(sink); }
  void TearDown() override { log::set_sink(nullptr); }

  std::string object_url(std::string_view path) { return store.url(path) + "?sig=s3cr3t"; }

  v2::GetFileResponse chunked_answer(const std::vector<std::pair<std::string, std::string>>& chunks,
                                     std::uint64_t size) {
    auto answer = file_answer(size);
    std::uint64_t offset = 0;
    for (const auto& [path, bytes] : chunks) {
      auto* chunk = answer.mutable_chunked()->add_chunks();
      chunk->set_signed_download_uri(object_url(path));
      chunk->set_offset(offset);
      chunk->set_size(bytes.size());
      chunk->set_hash(blake3_hex(bytes));
      offset += bytes.size();
    }
    return answer;
  }

  VolumeResult<std::string> download(DownloadConfig config = {}, std::optional<v2::VersionSelector> version = {}) {
    auto bytes = run(client.download_bytes(DownloadRequest{"vol", "f.txt", std::move(version)}, config));
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(platform::as_text(**bytes));
  }

  VolumeResult<void> to_file(const fs::path& local, std::string_view path = "f.txt") {
    return run(client.download_to_file("vol", std::string(path), local, std::nullopt, DownloadConfig{}));
  }

  // Entries of `dir` other than what the test put there: temporary files
  // must never be left behind.
  std::vector<std::string> leftovers(const fs::path& where) {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(where)) {
      if (entry.path().filename().string().starts_with(".zorbe-download-")) out.push_back(entry.path().string());
    }
    return out;
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  FakeHttpServer server;
  FakeHttpServer store;
  VolumeClient client{server.url("/"), BearerSession("tok")};
  std::shared_ptr<platform::HttpClient> http_client() override { return client.transport().client(); }
  testing::TempDir scratch;
  const fs::path dir{scratch.path()};
};

// ---- Into memory ------------------------------------------------------

TEST_F(DownloadTest, InlineAndEmptyContentIsFittedToTheDeclaredSize) {
  struct Case {
    v2::GetFileResponse answer;
    std::string expected;
  };
  v2::GetFileResponse no_content = file_answer(5);
  v2::GetFileResponse no_file = inline_answer("abc");
  no_file.clear_file();
  const std::vector<Case> cases = {
      {inline_answer("hello"), "hello"},
      {inline_answer("hello world", 5), "hello"},
      {inline_answer("hi", 5), std::string("hi\0\0\0", 5)},
      {no_content, std::string(5, '\0')},
      {file_answer(0), ""},
      {no_file, ""},
  };
  for (const auto& c : cases) {
    server.script(routes({rpc_route("GetFile", {ok(c.answer)})}));
    auto got = download();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected);
  }
  EXPECT_TRUE(store.log().requests.empty());
}

TEST_F(DownloadTest, LogLinesOfASuccessfulDownload) {
  server.script(routes({rpc_route("GetFile", {ok(inline_answer("hey"))})}));
  ASSERT_TRUE(download(DownloadConfig{.chunk_concurrency = 0}).has_value());
  auto lines = sink->lines();
  std::vector<std::string> ours;
  for (auto& [level, text] : lines) {
    if (text.starts_with("download")) ours.push_back(text);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"download start volume=vol path=f.txt chunk_concurrency=1",
                                            "download inline content volume=vol path=f.txt size=3",
                                            "download complete volume=vol path=f.txt size=3"}));
}

TEST_F(DownloadTest, PackMemberIsOneRangedReadWithItsChecks) {
  const std::string member = "packed!";
  auto answer = [&](std::uint64_t offset, std::uint64_t size, std::string hash) {
    auto a = file_answer(size, std::move(hash));
    auto* pack = a.mutable_packed()->mutable_pack();
    pack->set_signed_download_uri(object_url("/pack"));
    pack->set_offset(offset);
    pack->set_size(size);
    return a;
  };
  struct Case {
    std::string name;
    v2::GetFileResponse answer;
    std::string object;  // what the store answers
    std::string error;   // empty: success with `member`
    std::size_t object_requests;
  };
  auto no_version = answer(100, member.size(), "");
  no_version.clear_version();
  auto no_entry = answer(100, member.size(), "");
  no_entry.mutable_packed()->clear_pack();
  const std::vector<Case> cases = {
      {"good", answer(100, member.size(), blake3_hex(member)), member, "", 1},
      {"no expected hash", answer(100, member.size(), ""), member, "", 1},
      {"hash in upper case", answer(100, member.size(), [&] {
         auto h = blake3_hex(member);
         for (auto& c : h) c = static_cast<char>(std::toupper(c));
         return h;
       }()),
       member,
       std::format("data_loss: packed range at offset 100 failed hash validation: expected {}, got {}",
                   [&] {
                     auto h = blake3_hex(member);
                     for (auto& c : h) c = static_cast<char>(std::toupper(c));
                     return h;
                   }(),
                   blake3_hex(member)),
       1},
      {"one byte short", answer(100, member.size(), blake3_hex(member)), member.substr(1),
       "transport error: packed range at offset 100 returned 6 bytes, expected 7", 1},
      {"no version", no_version, member, "transport error: GetFile returned chunked content without a version", 0},
      {"no pack entry", no_entry, member, "transport error: packed content missing pack entry", 0},
      {"overflowing range", answer(std::numeric_limits<std::uint64_t>::max() - 9, 10, ""), member,
       "transport error: packed range overflows u64", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(routes({rpc_route("GetFile", {ok(c.answer)})}));
    store.script(routes({route("GET", "/pack", {bytes_answer(c.object, 206)})}));
    auto got = download();
    auto requests = store.log().requests;
    EXPECT_EQ(requests.size(), c.object_requests);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, member);
      EXPECT_EQ(requests.at(0).header_values("range"), std::vector<std::string>{"bytes=100-106"});
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // A member of size 0 needs no request.
  server.script(routes({rpc_route("GetFile", {ok(answer(5, 0, ""))})}));
  store.script("[]");
  EXPECT_EQ(download(), std::string());
  EXPECT_TRUE(store.log().requests.empty());
  // Nor does an empty member of a file that declares more: the empty piece
  // copies nothing and the rest is zero-filled.
  auto empty_member = answer(5, 0, "");
  empty_member.mutable_file()->set_size(3);
  server.script(routes({rpc_route("GetFile", {ok(empty_member)})}));
  EXPECT_EQ(download(), std::string(3, '\0'));
  EXPECT_TRUE(store.log().requests.empty());
}

// A rejected pack URL is refreshed through the pinned GetFile; the range
// stays the one of the first answer.
TEST_F(DownloadTest, PackUrlRefresh) {
  const std::string member = "member";
  auto packed = [&](std::string path) {
    auto a = file_answer(member.size(), blake3_hex(member));
    auto* pack = a.mutable_packed()->mutable_pack();
    pack->set_signed_download_uri(object_url(path));
    pack->set_offset(10);
    pack->set_size(member.size());
    return a;
  };
  auto moved = packed("/new");
  moved.mutable_packed()->mutable_pack()->set_offset(99);  // not consulted
  server.script(routes({rpc_route("GetFile", {ok(packed("/old")), ok(moved)})}));
  store.script(routes({route("GET", "/old", {status(403)}), route("GET", "/new", {bytes_answer(member, 206)})}));
  ASSERT_EQ(download(), member);
  auto objects = store.log().requests;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1].header_values("range"), std::vector<std::string>{"bytes=10-15"});
  EXPECT_EQ(calls<v2::GetFileRequest>(server, "GetFile").at(1).version().version_id(), 42u);

  auto empty_pack = packed("/new");
  empty_pack.mutable_packed()->clear_pack();
  const std::vector<std::pair<v2::GetFileResponse, std::string>> cases = {
      {inline_answer(member), "transport error: URL refresh returned non-packed content"},
      {empty_pack, "transport error: URL refresh returned empty pack"},
  };
  for (const auto& [refresh, error] : cases) {
    server.script(routes({rpc_route("GetFile", {ok(packed("/old")), ok(refresh)})}));
    store.script(routes({route("GET", "/old", {status(400)})}));
    auto got = download();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), error);
  }
}

TEST_F(DownloadTest, ChunksLandAtTheirOffsetsWhateverOrderTheyFinishIn) {
  // The first chunk answers last; a gap before the declared end stays zero
  // and nothing beyond it survives.
  auto answer = chunked_answer({{"/c0", "aaaa"}, {"/c1", "bbbb"}, {"/c2", "cccc"}}, 14);
  answer.mutable_chunked()->mutable_chunks(2)->set_offset(9);
  store.script(routes({route("GET", "/c0", {R"({"status": 200, "delay_ms": 300, "body": "aaaa"})"}),
                       route("GET", "/c1", {bytes_answer("bbbb")}), route("GET", "/c2", {bytes_answer("cccc")})}));
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  auto got = download();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, std::string("aaaabbbb\0cccc\0", 14));
  EXPECT_EQ(store.log().requests.size(), 3u);
  answer.mutable_file()->set_size(10);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  EXPECT_EQ(download(), std::string("aaaabbbb\0c", 10));
}

// Large results are fresh mappings that nothing zero-fills up front: a
// gap and the stretch past the last chunk still read as zero, at the
// smallest mapped size and at one large enough to be faulted in ahead.
TEST_F(DownloadTest, LargeResultsReadZeroWhereNoContentLanded) {
  const std::string big(256 * 1024, 'b');
  for (const std::uint64_t size : {std::uint64_t{platform::kMappedBufferBytes} + 8, std::uint64_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto answer = chunked_answer({{"/c0", "aaaa"}, {"/c1", big}}, size);
    const std::uint64_t middle = size - big.size() - 4;
    answer.mutable_chunked()->mutable_chunks(1)->set_offset(middle);
    server.script(routes({rpc_route("GetFile", {ok(answer)})}));
    store.script(routes({route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {bytes_answer(big)})}));
    auto got = download();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::string expected(size, '\0');
    expected.replace(0, 4, "aaaa");
    expected.replace(middle, big.size(), big);
    EXPECT_TRUE(*got == expected);
  }
}

TEST_F(DownloadTest, ChunkChecksFailTheDownload) {
  auto answer = chunked_answer({{"/c0", "aaaa"}, {"/c1", "bbbb"}}, 8);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  store.script(routes({route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {bytes_answer("bxbb")})}));
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), VolumeClientError::rpc(StatusCode::kDataLoss,
                                                std::format("download chunk at offset 4 failed hash validation: "
                                                            "expected {}, got {}",
                                                            blake3_hex("bbbb"), blake3_hex("bxbb"))));
  store.script(routes({route("GET", "/c0", {bytes_answer("aaa")}), route("GET", "/c1", {bytes_answer("bbbb")})}));
  got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "transport error: download chunk at offset 0 returned 3 bytes, expected 4");
  // Neither the errors nor the log lines carry the signed query.
  EXPECT_EQ(sink->all_text().find("s3cr3t"), std::string::npos);
}

// chunk_concurrency 3 over A, B, C, D: C fails at once, A is slow. The
// error is C's, reported after A and B succeeded, and D never starts.
TEST_F(DownloadTest, FirstFailureInChunkOrderWins) {
  auto answer = chunked_answer({{"/a", "aaaa"}, {"/b", "bbbb"}, {"/c", "cccc"}, {"/d", "dddd"}}, 16);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  store.script(routes({route("GET", "/a", {R"({"status": 200, "delay_ms": 400, "body": "aaaa"})"}),
                       route("GET", "/b", {bytes_answer("bbbb")}), route("GET", "/c", {status(410)}),
                       route("GET", "/d", {bytes_answer("dddd")})}));
  auto got = download(DownloadConfig{.chunk_concurrency = 3, .max_chunk_retries = 1});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "transport error: download chunk failed: HTTP 410");
  std::vector<std::string> paths;
  for (const auto& r : store.log().requests) paths.push_back(r.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

// An expired chunk URL is refreshed through GetFile pinned to the version
// of the first answer, even though the caller asked for a ref.
TEST_F(DownloadTest, ExpiredUrlIsRefreshedWithinTheAnsweredVersion) {
  auto first = chunked_answer({{"/old", "data"}}, 4);
  auto second = chunked_answer({{"/new", "data"}}, 4);
  server.script(routes({rpc_route("GetFile", {ok(first), ok(second)})}));
  store.script(routes({route("GET", "/old", {status(403)}), route("GET", "/new", {bytes_answer("data")})}));
  v2::VersionSelector main;
  main.set_ref_name("main");
  ASSERT_EQ(download({}, main), "data");
  auto gets = calls<v2::GetFileRequest>(server, "GetFile");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].version().ref_name(), "main");
  EXPECT_EQ(gets[1].version().version_id(), 42u);
  EXPECT_EQ(gets[1].path(), "f.txt");
  EXPECT_EQ(sink->at(log::Level::kWarn), std::vector<std::string>{"download chunk signed URL rejected status=403 refreshing"});
}

TEST_F(DownloadTest, RefreshAnswersThatCannotServeTheChunk) {
  auto first = chunked_answer({{"/old", "data"}}, 4);
  auto other_hash = first;
  other_hash.mutable_chunked()->mutable_chunks(0)->set_hash(blake3_hex("else"));
  auto turned_inline = inline_answer("data");
  const std::vector<std::pair<v2::GetFileResponse, std::string>> cases = {
      {other_hash, "transport error: URL refresh returned no matching chunk at offset 0"},
      {turned_inline, "transport error: URL refresh returned non-chunked content"},
  };
  for (const auto& [refresh, error] : cases) {
    server.script(routes({rpc_route("GetFile", {ok(first), ok(refresh)})}));
    store.script(routes({route("GET", "/old", {status(401)})}));
    auto got = download();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), error);
  }
  // With no hash on the old chunk, the chunk at the same offset is taken.
  first.mutable_chunked()->mutable_chunks(0)->clear_hash();
  server.script(routes({rpc_route("GetFile", {ok(first), ok(other_hash)})}));
  store.script(routes({route("GET", "/old", {status(401), bytes_answer("data")})}));
  EXPECT_EQ(download(), "data");
}

TEST_F(DownloadTest, DeclaredSizeTooLargeToHoldIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators end the process on such a request instead
  // of failing it.
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#endif
  server.script(routes({rpc_route("GetFile", {ok(file_answer(1ull << 62))})}));
  auto got = download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            std::format("transport error: download buffer of {} bytes could not be allocated", 1ull << 62));
}

// download_into writes every byte of the caller's memory, which need not
// start out zeroed: content where it landed, zero everywhere else, nothing
// past the declared size. Pieces from 256 KiB on are copied on the blocking
// pool, smaller ones inline; in memory of several megabytes the range of
// each large piece is faulted in on the pool as its request goes out,
// beside the copies, which must change none of its bytes.
TEST_F(DownloadTest, DownloadIntoFillsEveryByteOfTheCallersMemory) {
  const std::string big(256 * 1024, 'b');
  struct Case {
    std::string name;
    v2::GetFileResponse answer;
    std::string expected;
  };
  auto gap_and_overrun = chunked_answer({{"/c0", "aaaa"}, {"/c1", big}, {"/c2", "cccc"}}, 4 + 3 + big.size() + 2);
  gap_and_overrun.mutable_chunked()->mutable_chunks(1)->set_offset(7);
  gap_and_overrun.mutable_chunked()->mutable_chunks(2)->set_offset(7 + big.size());
  // Chunks at the start, in the middle and short of the end of 9 MiB.
  const std::uint64_t large = std::uint64_t{9} << 20;
  auto large_gaps = chunked_answer({{"/c0", "aaaa"}, {"/c1", big}, {"/c2", "cccc"}}, large);
  large_gaps.mutable_chunked()->mutable_chunks(1)->set_offset(large / 2);
  large_gaps.mutable_chunked()->mutable_chunks(2)->set_offset(large - 6);
  std::string large_expected(large, '\0');
  large_expected.replace(0, 4, "aaaa");
  large_expected.replace(large / 2, big.size(), big);
  large_expected.replace(large - 6, 4, "cccc");
  const std::vector<Case> cases = {
      {"inline cut to the size", inline_answer("hello world", 5), "hello"},
      {"inline padded", inline_answer("hi", 5), std::string("hi\0\0\0", 5)},
      {"no content", file_answer(5), std::string(5, '\0')},
      {"empty", file_answer(0), ""},
      {"gap, large piece, overrun", gap_and_overrun, "aaaa" + std::string(3, '\0') + big + "cc"},
      {"large memory with gaps", large_gaps, large_expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(routes({rpc_route("GetFile", {ok(c.answer)})}));
    store.script(routes({route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {bytes_answer(big)}),
                         route("GET", "/c2", {bytes_answer("cccc")})}));
    std::string memory;
    std::vector<std::uint64_t> asked;
    DownloadAllocator allocate = [&](std::uint64_t size) -> std::optional<std::span<std::uint8_t>> {
      asked.push_back(size);
      memory.assign(size, '\xaa');
      return std::span(reinterpret_cast<std::uint8_t*>(memory.data()), memory.size());
    };
    auto got = run(client.download_into(DownloadRequest{"vol", "f.txt", std::nullopt}, {}, allocate));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.expected.size());
    EXPECT_EQ(asked, std::vector<std::uint64_t>{c.expected.size()});
    EXPECT_TRUE(memory == c.expected);
  }
}

TEST_F(DownloadTest, DownloadIntoFailsBeforeAnyObjectReadWhenTheMemoryIsRefused) {
  server.script(routes({rpc_route("GetFile", {ok(chunked_answer({{"/c0", "aaaa"}}, 4))})}));
  store.script(routes({route("GET", "/c0", {bytes_answer("aaaa")})}));
  auto got = run(client.download_into(DownloadRequest{"vol", "f.txt", std::nullopt}, {},
                                      [](std::uint64_t) { return std::optional<std::span<std::uint8_t>>(); }));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "transport error: download buffer of 4 bytes could not be allocated");
  EXPECT_TRUE(store.log().requests.empty());
}

// The first chunk fails while the copies of the later ones are under way:
// on a blocking pool of one thread, kept busy, they wait there until well
// after the failure. The call returns only once they have run, as a
// blocking call from Python drives it too (on a caller loop ended with the
// call): nothing is written into the caller's memory, freed soon after the
// return, from the return on, and no copy's end is handed to an ended loop.
TEST_F(DownloadTest, DownloadIntoFailingWhileCopiesRunReturnsAfterTheyEnd) {
  const std::size_t size = std::size_t{1} << 20;
  const std::string a(size / 2, 'a');
  const std::string b(size / 2, 'b');
  auto answer = chunked_answer({{"/fail", "x"}, {"/a", a}, {"/b", b}, {"/a", a}}, size);
  for (int i = 1; i <= 3; ++i) {
    auto* chunk = answer.mutable_chunked()->mutable_chunks(i);
    chunk->set_offset(i == 2 ? size / 2 : 0);
    chunk->clear_hash();  // no hash job to wait in: straight to the copy
  }
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  store.script(routes({route("GET", "/fail", {R"({"status": 410, "delay_ms": 500})"}),
                       route("GET", "/a", {bytes_answer(a)}), route("GET", "/b", {bytes_answer(b)})}));
  const auto busy_for = std::chrono::milliseconds(1500);
  for (const bool caller_loop : {false, true}) {
    SCOPED_TRACE(caller_loop ? "on a caller loop" : "on the runtime");
    platform::Runtime one_job(platform::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1});
    const auto started = std::chrono::steady_clock::now();
    auto busy = one_job.spawn_blocking([busy_for] { std::this_thread::sleep_for(busy_for); });
    std::unique_ptr<std::uint8_t[]> memory;
    DownloadAllocator allocate = [&](std::uint64_t n) -> std::optional<std::span<std::uint8_t>> {
      memory = std::make_unique<std::uint8_t[]>(n);
      return std::span(memory.get(), n);
    };
    auto call = client.download_into(DownloadRequest{"vol", "f.txt", std::nullopt},
                                     DownloadConfig{.chunk_concurrency = 4, .max_chunk_retries = 1}, allocate);
    auto got = [&] {
      if (!caller_loop) return one_job.block_on(std::move(call));
      platform::HttpCallerLoop loop(one_job.executor(), client.transport().client());
      return loop.run(std::move(call));
    }();
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().to_string(), "transport error: download chunk failed: HTTP 410");
    EXPECT_GE(returned - started, busy_for);
    // Nothing changes the memory from the return on, until well past the
    // busy job's end.
    const std::vector<std::uint8_t> seen(memory.get(), memory.get() + size);
    std::this_thread::sleep_until(started + busy_for + std::chrono::milliseconds(200));
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), memory.get()));
    memory.reset();
  }
}

// ---- Onto the disk ----------------------------------------------------

TEST(SafeRelativePathTest, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c.txt", "a/b/c.txt"}, {"./a/./b", "a/b"}, {"a//b/", "a/b"}, {"", ""},
      {"a\\..\\b", "a\\..\\b"},  // a backslash is a name character here
      {"/etc/x", std::nullopt},  {"a/../b", std::nullopt}, {"..", std::nullopt},
      {"a/..", std::nullopt},    {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    auto got = safe_relative_path(input);
    if (expected) {
      ASSERT_TRUE(got.has_value()) << input;
      EXPECT_EQ(got->string(), *expected);
    } else {
      ASSERT_FALSE(got.has_value()) << input;
      EXPECT_EQ(got.error().message(), "volume path escapes download directory: " + input);
    }
  }
}

TEST(FileTimeTest, Nanos) {
  google::protobuf::Timestamp stamp;
  stamp.set_seconds(-1);
  stamp.set_nanos(500'000'000);
  auto half_before = file_time(stamp);
  ASSERT_TRUE(half_before.has_value());
  EXPECT_EQ(half_before->tv_sec, -1);
  EXPECT_EQ(half_before->tv_nsec, 500'000'000);
  for (int nanos : {1'000'000'000, -1}) {
    stamp.set_nanos(nanos);
    EXPECT_EQ(file_time(stamp).error().message(), std::format("invalid timestamp nanos: {}", nanos));
  }
}

TEST_F(DownloadTest, FileGetsContentModeAndTime) {
  const fs::path local = dir / "new" / "deep" / "f.txt";
  auto answer = inline_answer("abc");
  answer.mutable_file()->set_mode(0100640);
  answer.mutable_file()->mutable_updated_at()->set_seconds(1'600'000'000);
  answer.mutable_file()->mutable_updated_at()->set_nanos(123'456'789);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  ASSERT_TRUE(to_file(local).has_value());
  EXPECT_EQ(read_file(local), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  EXPECT_TRUE(leftovers(local.parent_path()).empty());
}

// A mode without owner-read still gets its time, and mode 0 is applied.
TEST_F(DownloadTest, ModesWithoutReadBitsAreAppliedWithTheirTime) {
  for (std::uint32_t mode : {0200u, 0u}) {
    const fs::path local = dir / std::format("m{}", mode);
    auto answer = inline_answer("x");
    answer.mutable_file()->set_mode(mode);
    answer.mutable_file()->mutable_updated_at()->set_seconds(1000);
    server.script(routes({rpc_route("GetFile", {ok(answer)})}));
    auto done = to_file(local);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  }
}

// Without a mode a file keeps the mode of the one it replaces; a new file
// gets 0666 less the umask.
TEST_F(DownloadTest, WithoutModeAFileKeepsTheModeOfTheOneItReplacesOrThatOfANewFile) {
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{::umask(027)};
  struct Case {
    std::string name;
    std::optional<fs::perms> existing;
    fs::perms expected;
  };
  const std::vector<Case> cases = {
      {"replaced", fs::perms(0604), fs::perms(0604)},
      {"new", std::nullopt, fs::perms(0640)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = dir / c.name;
    if (c.existing) {
      write_file(local, "old content that is longer");
      fs::permissions(local, *c.existing);
    }
    server.script(routes({rpc_route("GetFile", {ok(inline_answer("new"))})}));
    ASSERT_TRUE(to_file(local).has_value());
    EXPECT_EQ(read_file(local), "new");
    EXPECT_EQ(fs::status(local).permissions(), c.expected);
  }
}

TEST_F(DownloadTest, MissingContentIsZeroFilledToTheDeclaredSize) {
  const fs::path local = dir / "f.bin";
  auto answer = chunked_answer({{"/c0", "aaaa"}, {"/c1", "bbbb"}}, 12);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  store.script(routes({route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {bytes_answer("bbbb")})}));
  ASSERT_TRUE(to_file(local).has_value());
  EXPECT_EQ(read_file(local), std::string("aaaabbbb\0\0\0\0", 12));
  answer.mutable_file()->set_size(6);
  server.script(routes({rpc_route("GetFile", {ok(answer)})}));
  ASSERT_TRUE(to_file(local).has_value());
  EXPECT_EQ(read_file(local), "aaaabb");
}

// Whatever goes wrong, an existing file keeps its bytes and mode, and no
// temporary file stays behind.
TEST_F(DownloadTest, FailedDownloadLeavesTheExistingFileUnchanged) {
  const fs::path local = dir / "keep.txt";
  auto chunked = chunked_answer({{"/c0", "aaaa"}, {"/c1", "bbbb"}, {"/c2", "cccc"}}, 12);
  auto bad_time = inline_answer("new");
  bad_time.mutable_file()->mutable_updated_at()->set_nanos(-1);
  struct Case {
    std::string name;
    std::vector<std::string> get_file;
    std::vector<std::string> objects;
  };
  const std::vector<Case> cases = {
      {"not found", {connect_error("not_found", "no such file")}, {}},
      {"hash mismatch after earlier chunks were written", {ok(chunked)},
       {route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {bytes_answer("bbbb")}),
        route("GET", "/c2", {R"({"status": 200, "delay_ms": 200, "body": "cxcc"})"})}},
      {"network", {ok(chunked)},
       {route("GET", "/c0", {bytes_answer("aaaa")}), route("GET", "/c1", {R"({"drop": true})"}),
        route("GET", "/c2", {bytes_answer("cccc")})}},
      {"bad time", {ok(bad_time)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(local, "precious");
    fs::permissions(local, fs::perms(0640));
    server.script(routes({rpc_route("GetFile", c.get_file)}));
    store.script(routes(c.objects));
    auto done = run(client.download_to_file("vol", "f", local, std::nullopt, DownloadConfig{.max_chunk_retries = 1}));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(read_file(local), "precious");
    EXPECT_EQ(fs::status(local).permissions(), fs::perms(0640));
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

// Bytes that differ from one position to the next, so that a piece
// written at a wrong place shows.
std::string patterned(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return out;
}

// Pieces larger than what one write takes at a time (a quarter MiB) land
// whole and in place, with ends that fall inside a slice.
TEST_F(DownloadTest, LargePiecesLandWholeAtTheirOffsets) {
  const std::string a = patterned(256 * 1024 + 1, 1), b = patterned(600 * 1024 + 3, 2);
  struct Case {
    std::string name;
    v2::GetFileResponse answer;
    std::vector<std::string> objects;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one piece", inline_answer(b), {}, b},
      {"chunks", chunked_answer({{"/c0", a}, {"/c1", b}}, a.size() + b.size()),
       {route("GET", "/c0", {bytes_answer(a)}), route("GET", "/c1", {bytes_answer(b)})}, a + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = dir / c.name;
    server.script(routes({rpc_route("GetFile", {ok(c.answer)})}));
    store.script(routes(c.objects));
    auto done = to_file(local);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_TRUE(read_file(local) == c.expected);
  }
}

// A write the system refuses (here: past the file-size limit) fails the
// download with the system's text, whether the content came in one piece
// or in chunks; the existing file keeps its bytes and no temporary file
// stays behind.
TEST_F(DownloadTest, RefusedWriteFailsTheDownloadAndKeepsTheExistingFile) {
  const fs::path local = dir / "keep.txt";
  const std::string piece(8192, 'x');
  struct Case {
    std::string name;
    v2::GetFileResponse answer;
    std::vector<std::string> objects;
  };
  const std::string large(300 * 1024, 'y');
  const std::vector<Case> cases = {
      {"one piece", inline_answer(piece), {}},
      {"one piece larger than a write takes at a time", inline_answer(large), {}},
      {"chunks", chunked_answer({{"/c0", piece}, {"/c1", piece}}, 2 * piece.size()),
       {route("GET", "/c0", {bytes_answer(piece)}), route("GET", "/c1", {bytes_answer(piece)})}},
  };
  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(local, "precious");
    server.script(routes({rpc_route("GetFile", {ok(c.answer)})}));
    store.script(routes(c.objects));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto done = to_file(local);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "transport error: File too large (os error 27)");
    EXPECT_EQ(read_file(local), "precious");
    EXPECT_TRUE(leftovers(dir).empty());
  }
  ::signal(SIGXFSZ, old_handler);
}

TEST_F(DownloadTest, LocalPathThatIsADirectoryFailsBeforeAnyRequest) {
  server.script(routes({rpc_route("GetFile", {ok(inline_answer("x"))})}));
  auto done = to_file(dir);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(server.log().requests.empty());
}

class DirectoryDownloadTest : public DownloadTest {
 protected:
  VolumeResult<void> to_dir(const fs::path& target) {
    return run(client.download_to_directory("vol", target, std::nullopt, DownloadConfig{}));
  }
  // As a blocking call drives it: from the calling thread's own loop, which
  // spreads a listing of many files over lane threads.
  VolumeResult<void> to_dir_from_caller(const fs::path& target) {
    platform::HttpCallerLoop loop(runtime.executor(), client.transport().client());
    auto result = loop.run(client.download_to_directory("vol", target, std::nullopt, DownloadConfig{}));
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }
};

TEST_F(DirectoryDownloadTest, TreeWithPagesKindsAndDirectoryMetadata) {
  // A read-only directory still receives its children; its mode and time
  // are applied once they are written.
  server.script(routes({
      rpc_route("ListFiles", {ok(page({entry("ro", 2, 0555, 2000), entry("ro/a.txt", 1), entry("skip0", 0)}, "p2")),
                              ok(page({entry("ro/sub/b.txt", 1), entry("empty", 2, 0700, 3000), entry("link", 3)}))}),
      get_file_route("ro/a.txt", "A"),
      get_file_route("ro/sub/b.txt", "B"),
  }));
  const fs::path target = dir / "out";
  auto done = to_dir(target);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(target / "ro" / "a.txt"), "A");
  EXPECT_EQ(read_file(target / "ro" / "sub" / "b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(target / "empty"));
  EXPECT_FALSE(fs::exists(target / "skip0"));
  EXPECT_FALSE(fs::exists(target / "link"));
  struct stat st {};
  ASSERT_EQ(::stat((target / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  ASSERT_EQ(::stat((target / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 3000);
  auto lists = calls<v2::ListFilesRequest>(server, "ListFiles");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].recursive());
  EXPECT_EQ(lists[0].cursor(), "");
  EXPECT_EQ(lists[1].cursor(), "p2");
}

TEST_F(DirectoryDownloadTest, EmptyVolumeCreatesNothing) {
  server.script(routes({rpc_route("ListFiles", {ok(page({}))})}));
  ASSERT_TRUE(to_dir(dir / "out").has_value());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A listing whose cursors come round again would never end; every cursor
// already sent in this listing is refused, not only the one just sent.
TEST_F(DirectoryDownloadTest, ListingWhoseCursorsCycleFails) {
  const std::vector<std::vector<std::string>> cases = {
      {"same", "same"},    // a page answers the cursor it was given
      {"A", "B", "A"},     // two pages hand each other on
      {"A", "B", "C", "B"},
  };
  for (const auto& cursors : cases) {
    SCOPED_TRACE(::testing::PrintToString(cursors));
    std::vector<std::string> answers;
    for (const auto& cursor : cursors) answers.push_back(ok(page({entry("a", 1)}, cursor)));
    server.script(routes({rpc_route("ListFiles", answers)}));
    auto done = to_dir(dir / "out");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(),
              "transport error: ListFiles returned the cursor it was given; the listing would never end");
    EXPECT_EQ(calls<v2::ListFilesRequest>(server, "ListFiles").size(), cursors.size());
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST_F(DirectoryDownloadTest, EscapingPathFailsWithoutWritingIt) {
  server.script(routes({rpc_route("ListFiles", {ok(page({entry("../evil", 1)}))}), get_file_route("../evil", "x")}));
  auto done = to_dir(dir / "out");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "volume path escapes download directory: ../evil");
  EXPECT_FALSE(fs::exists(dir / "evil"));
  EXPECT_TRUE(calls<v2::GetFileRequest>(server, "GetFile").empty());
}

// A regular file listed at the root path would replace the target
// directory: it fails as a file over a directory does, fetching nothing.
TEST_F(DirectoryDownloadTest, FileAtTheRootPathFailsWithoutReplacingTheTarget) {
  for (const char* path : {"", ".", "./", ".//."}) {
    SCOPED_TRACE(path);
    server.script(routes({rpc_route("ListFiles", {ok(page({entry(path, 1)}))}), get_file_route(path, "x")}));
    auto done = to_dir(dir / "out");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(calls<v2::GetFileRequest>(server, "GetFile").empty());
  }
}

// A directory listed at the root path, however spelled, or at a link inside
// that leads back to the target, names the caller's own directory: the
// target keeps its mode and gets none of the listed time, and the rest of
// the listing lands. Listed alone it changes nothing at all, and creates
// nothing when the target is missing, as an empty volume does.
// Out of memory at one of a directory download's waits, the first or a
// later one: the call succeeds or fails with the allocation failure, nothing
// it started is left running when it returns, and the client goes on.
TEST_F(DirectoryDownloadTest, ADownloadWhoseWaitsCannotBeMadeLeavesNothingRunning) {
  std::vector<v2::FileInfo> listed{entry("d", 2, 0700, 3000)};
  std::vector<std::string> script;
  for (int i = 0; i < 12; ++i) {
    const std::string path = std::format("d/f{}.txt", i);
    listed.push_back(entry(path, 1));
    script.push_back(get_file_route(path, std::format("content {}", i)));
  }
  script.push_back(rpc_route("ListFiles", {ok(page(listed))}));
  int k = 0;
  for (int n : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55}) {
    SCOPED_TRACE(n);
    server.script(routes(script));
    const double returned = run_with_one_failed_wait(n, [&] { return to_dir(dir / std::format("out{}", k++)); });
    for (const auto& r : server.in_flight_at(returned)) ADD_FAILURE() << r.method << " " << r.path << " left in flight";
  }
  server.script(routes(script));
  auto done = to_dir(dir / "again");
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(dir / "again" / "d" / "f11.txt"), "content 11");
}

TEST_F(DirectoryDownloadTest, DirectoryAtTheRootPathLeavesTheTargetAlone) {
  const std::vector<std::tuple<std::string, std::uint32_t, std::string>> cases = {
      // listed path, listed mode, a link in the target leading to itself
      {"", 0777, ""},     {".", 07777, ""},     {"./", 0, ""},       {"./.", 0700, ""},
      {".//", 0555, ""},  {"././/.", 01777, ""}, {"self", 0777, "self"}, {"self/.", 0, "self"},
  };
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  int n = 0;
  for (const auto& [path, mode, link] : cases) {
    SCOPED_TRACE(std::format("'{}' listed {:o}", path, mode));
    const fs::path target = dir / std::format("case{}", n++);
    fs::create_directories(target);
    if (!link.empty()) fs::create_symlink(".", target / link);
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    // The root's entry between deeper ones: neither the first directory
    // stamped nor the last.
    server.script(routes({rpc_route("ListFiles", {ok(page({entry("d", 2, 0700, 3000), entry(path, 2, mode, 9999),
                                                            entry("d/f.txt", 1)}))}),
                          get_file_route("d/f.txt", "F")}));
    auto done = to_dir(target);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_NE(st.st_mtim.tv_sec, 9999);  // the time "d" was made in it
    EXPECT_EQ(read_file(target / "d" / "f.txt"), "F");
    ASSERT_EQ(::stat((target / "d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtim.tv_sec, 3000);

    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    const auto before = snapshot(target);
    server.script(routes({rpc_route("ListFiles", {ok(page({entry(path, 2, mode, 9999)}))})}));
    done = to_dir(target);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(snapshot(target), before);

    if (!link.empty()) continue;
    const fs::path absent = target.string() + "-absent";
    done = to_dir(absent);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_FALSE(fs::exists(absent));
  }
}

// The first entry fails while the second waits on the store: the call ends
// at once, cancelling the second, which must not leave its temporary file.
TEST_F(DirectoryDownloadTest, FailureLeavesNoTemporaryFileOfAnEntryItCancels) {
  const std::string body = R"({"code": "not_found", "message": "gone"})";
  auto member = file_answer(4);
  member.mutable_file()->set_path("b");
  auto* pack = member.mutable_packed()->mutable_pack();
  pack->set_signed_download_uri(object_url("/slow"));
  pack->set_size(4);
  server.script(routes({
      rpc_route("ListFiles", {ok(page({entry("a", 1), entry("b", 1)}))}),
      rpc_route_for("GetFile", "a",
                    {std::format(R"({{"status": 404, "delay_ms": 500, "body": {}}})", testing::json_quote(body))}),
      rpc_route_for("GetFile", "b", {ok(member)}),
  }));
  store.script(routes({route("GET", "/slow", {R"({"status": 206, "delay_ms": 5000, "body": "late"})"})}));
  const fs::path target = dir / "out";
  auto done = to_dir(target);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "gone");
  EXPECT_EQ(store.log().requests.size(), 1u);  // b was under way
  EXPECT_EQ(leftovers(target), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(target / "b"));
}

// Links already in the download directory. One that stays inside is
// followed; one that leads out fails its entry with the path named, and
// nothing outside is created or changed: no directory, no temporary file,
// no mode, no time. A link at the file itself is replaced, not written
// through.
TEST_F(DirectoryDownloadTest, LinksInTheTargetNeverLeadAWriteOutside) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;                            // made first, below the case's folder
    std::vector<std::pair<std::string, std::string>> links;  // where, what it holds ('/': from the case's folder)
    std::vector<v2::FileInfo> entries;
    std::string error_path;                                   // empty: success
    std::vector<std::string> landed;                          // below target, holding the entry's path
  };
  const std::vector<Case> cases = {
      {"link to a directory outside", {}, {{"target/link", "../outside"}}, {entry("link/evil.txt", 1)},
       "link/evil.txt", {}},
      {"absolute link to a directory outside", {}, {{"target/link", "/outside"}}, {entry("link/new.txt", 1)},
       "link/new.txt", {}},
      {"link to a directory inside", {"target/real"}, {{"target/link", "real"}}, {entry("link/f.txt", 1)}, "",
       {"real/f.txt"}},
      {"link inside that climbs to a sibling", {"target/a", "target/b"}, {{"target/a/up", "../b"}},
       {entry("a/up/c/f.txt", 1)}, "", {"b/c/f.txt"}},
      {"escaping parent several levels down", {}, {{"target/a/b/c", "../../../outside"}},
       {entry("a/b/c/d/e.txt", 1)}, "a/b/c/d/e.txt", {}},
      {"dangling link into a missing directory outside", {}, {{"target/link", "../outside/missing"}},
       {entry("link/f.txt", 1)}, "link/f.txt", {}},
      {"directory entry at a dangling link outside", {}, {{"target/link", "../outside/missing"}},
       {entry("link", 2, 0700, 1234)}, "link", {}},
      {"directory entry at a link outside", {}, {{"target/link", "../outside"}}, {entry("link", 2, 0700, 1234)},
       "link", {}},
      {"directory entry below a link outside", {}, {{"target/link", "../outside"}},
       {entry("link/sub", 2, 0700, 1234)}, "link/sub", {}},
      {"link at the file itself", {}, {{"target/f", "../outside/evil.txt"}}, {entry("f", 1)}, "", {"f"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path base = dir / std::format("case{}", i);
    const fs::path target = base / "target";
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    for (const auto& d : c.dirs) fs::create_directories(base / d);
    for (const auto& [where, what] : c.links) {
      fs::create_directories((base / where).parent_path());
      fs::create_symlink(what.starts_with('/') ? base.string() + what : what, base / where);
    }
    write_file(outside / "evil.txt", "keep");
    ::chmod((outside / "evil.txt").c_str(), 0640);
    ::chmod(outside.c_str(), 0750);
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (outside / "evil.txt").c_str(), old, 0);
    ::utimensat(AT_FDCWD, outside.c_str(), old, 0);
    const auto before = snapshot(outside);

    std::vector<std::string> list = {rpc_route("ListFiles", {ok(page(c.entries))})};
    for (const auto& e : c.entries) list.push_back(get_file_route(e.path(), e.path()));
    server.script(routes(list));
    auto done = to_dir(target);
    if (c.error_path.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      EXPECT_EQ(done ? "success" : done.error().to_string(),
                "transport error: volume path escapes download directory: " + c.error_path);
    }
    for (std::size_t j = 0; j < c.landed.size(); ++j) {
      EXPECT_FALSE(fs::is_symlink(target / c.landed[j])) << c.landed[j];
      EXPECT_EQ(read_file(target / c.landed[j]), c.entries.at(j).path()) << c.landed[j];
    }
    EXPECT_EQ(snapshot(outside), before);
  }
}

// The target directory itself may be a link the caller chose: the download
// lands where it leads, and the root path's entry leaves the directory
// there alone, as it does a target that is no link.
TEST_F(DirectoryDownloadTest, TargetThatIsALinkIsFollowed) {
  fs::create_directories(dir / "real");
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0751), 0);
  fs::create_symlink(dir / "real", dir / "target");
  server.script(routes(
      {rpc_route("ListFiles", {ok(page({entry("", 2, 0750, 5000), entry("d", 2, 0700), entry("d/f.txt", 1)}))}),
       get_file_route("d/f.txt", "F")}));
  auto done = to_dir(dir / "target");
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(dir / "real" / "d" / "f.txt"), "F");
  EXPECT_EQ(fs::status(dir / "real" / "d").permissions(), fs::perms(0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_NE(st.st_mtim.tv_sec, 5000);
  EXPECT_TRUE(fs::is_symlink(dir / "target"));
}

// Five files, four places: the fifth starts only once the first is done,
// although the second to fourth finished long before.
TEST_F(DirectoryDownloadTest, AtMostFourEntriesInProgressInListingOrder) {
  std::vector<v2::FileInfo> files;
  std::vector<std::string> list = {rpc_route("ListFiles", {ok([&] {
                                     std::vector<v2::FileInfo> f;
                                     for (int i = 1; i <= 5; ++i) f.push_back(entry(std::format("f{}", i), 1));
                                     return page(f);
                                   }())})};
  auto slow = inline_answer("1");
  list.push_back(rpc_route_for("GetFile", "f1",
                               {std::format(R"({{"status": 200, "delay_ms": 500, "body_b64": "{}"}})",
                                            testing::base64_encode(slow.SerializeAsString()))}));
  for (int i = 2; i <= 5; ++i) list.push_back(get_file_route(std::format("f{}", i), std::to_string(i)));
  server.script(routes(list));
  ASSERT_TRUE(to_dir(dir / "out").has_value());
  double first_done = 0, fifth_arrival = 0;
  for (const auto& r : server.log().requests) {
    if (r.body.find("f1") != std::string::npos) first_done = r.done_ms;
    if (r.body.find("f5") != std::string::npos) fifth_arrival = r.arrival_ms;
  }
  EXPECT_GE(fifth_arrival, first_done);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(read_file(dir / "out" / std::format("f{}", i)), std::to_string(i));
}

// Many files, large and small, from a blocking call's thread: they go
// through lanes, and every file and directory lands as from the runtime.
TEST_F(DirectoryDownloadTest, ManyFilesFromACallerLoopLandAsFromTheRuntime) {
  std::vector<v2::FileInfo> files = {entry("d1", 2, 0750, 5000)};
  std::vector<std::string> list;
  for (int i = 0; i < 30; ++i) {
    const std::string path = std::format("d{}/f{:02}", i / 10, i);
    files.push_back(entry(path, 1));
    if (i % 3 != 0) files.back().set_size(1 << 20);
    list.push_back(get_file_route(path, path));
  }
  list.push_back(rpc_route("ListFiles", {ok(page(std::move(files)))}));
  server.script(routes(list));
  const fs::path target = dir / "out";
  auto done = to_dir_from_caller(target);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  for (int i = 0; i < 30; ++i) {
    const std::string path = std::format("d{}/f{:02}", i / 10, i);
    EXPECT_EQ(read_file(target / path), path);
  }
  struct stat st {};
  ASSERT_EQ(::stat((target / "d1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 5000);
  for (const char* sub : {"d0", "d1", "d2"}) EXPECT_EQ(leftovers(target / sub), std::vector<std::string>{});
}

// The first entry fails while the next three wait on the store, each on its
// own lane: the call ends at once, the three are cancelled on their lanes
// and leave nothing behind, later entries never start, and nothing lands
// after the call has returned.
TEST_F(DirectoryDownloadTest, FailureFromACallerLoopCancelsTheEntriesOnLanes) {
  const std::string body = R"({"code": "not_found", "message": "gone"})";
  std::vector<v2::FileInfo> files = {entry("a", 1)};
  std::vector<std::string> list = {
      rpc_route_for("GetFile", "a",
                    {std::format(R"({{"status": 404, "delay_ms": 300, "body": {}}})", testing::json_quote(body))})};
  for (const char* name : {"b", "c", "d"}) {
    auto member = file_answer(4);
    member.mutable_file()->set_path(name);
    auto* pack = member.mutable_packed()->mutable_pack();
    pack->set_signed_download_uri(object_url(std::format("/slow-{}", name)));
    pack->set_size(4);
    files.push_back(entry(name, 1));
    files.back().set_size(1 << 20);
    list.push_back(rpc_route_for("GetFile", name, {ok(member)}));
  }
  for (int i = 0; i < 20; ++i) {
    files.push_back(entry(std::format("later{:02}", i), 1));
    files.back().set_size(1 << 20);
    list.push_back(get_file_route(std::format("later{:02}", i), "x"));
  }
  list.push_back(rpc_route("ListFiles", {ok(page(std::move(files)))}));
  server.script(routes(list));
  std::vector<std::string> slow;
  for (const char* name : {"b", "c", "d"}) {
    slow.push_back(route("GET", std::format("/slow-{}", name), {R"({"status": 206, "delay_ms": 5000, "body": "late"})"}));
  }
  store.script(routes(slow));
  const fs::path target = dir / "out";
  const auto started = std::chrono::steady_clock::now();
  auto done = to_dir_from_caller(target);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "gone");
  EXPECT_EQ(store.log().requests.size(), 3u);  // b, c and d were under way
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{});
}

// The tree changes under a directory download once d/a00..d/a03 have
// landed and before d/a04 starts: each later file of d/ lands at its listed
// path under the target, or the call fails naming it, and nothing is
// written outside. The same listing is downloaded from the runtime (one
// thread) and from a blocking call's thread (lanes).
TEST_F(DirectoryDownloadTest, TreeChangedDuringTheDownloadKeepsEveryWriteInside) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target, const fs::path& outside)> change;
    std::string error_path;  // empty: success
    // Below the case's folder (links followed): the names each one holds
    // at the end.
    std::map<std::string, std::vector<std::string>> listings;
  };
  const std::vector<std::string> before = {"a00", "a01", "a02", "a03"};
  const std::vector<std::string> after = {"a04", "a05", "a06", "a07"};
  std::vector<std::string> all_of_d = before;
  all_of_d.insert(all_of_d.end(), after.begin(), after.end());
  const std::vector<Case> cases = {
      {"moved out",
       [](const fs::path& target, const fs::path& outside) { fs::rename(target / "d", outside / "d"); },
       "",
       {{"outside", {"d"}}, {"outside/d", before}, {"target/d", after}}},
      {"swapped for a link leading out",
       [](const fs::path& target, const fs::path& outside) {
         fs::rename(target / "d", outside / "d");
         fs::create_symlink("../outside/d", target / "d");
       },
       "d/a04",
       {{"outside", {"d"}}, {"outside/d", before}}},
      {"renamed inside",
       [](const fs::path& target, const fs::path&) { fs::rename(target / "d", target / "e"); },
       "",
       {{"outside", {}}, {"target/e", before}, {"target/d", after}}},
      {"removed", [](const fs::path& target, const fs::path&) { fs::remove_all(target / "d"); }, "",
       {{"outside", {}}, {"target/d", after}}},
      {"swapped for a link inside",
       [](const fs::path& target, const fs::path&) {
         fs::rename(target / "d", target / "e");
         fs::create_symlink("e", target / "d");
       },
       "",
       {{"outside", {}}, {"target/e", all_of_d}}},
  };
  // d/a04 starts once d/a00 has ended, and d/a00 is answered only once
  // d/a01..d/a03, started with it, have landed. The three entries after
  // d/a04, started as those end, are directories, which no file is placed
  // in: nothing of d/ is under way when d/a04 starts, and the file placed
  // just before was one of d/ (a handle kept from it would be the moved
  // directory). The x files are there for lanes.
  std::vector<std::string> paths;
  for (const std::string& name : all_of_d) paths.push_back("d/" + name);
  paths.insert(paths.begin() + 5, {"y5", "y6", "y7"});
  for (int i = 8; i < 20; ++i) paths.push_back(std::format("x{:02}", i));
  auto is_directory = [](const std::string& path) { return path.starts_with("y"); };
  auto names = [](const fs::path& where) {
    std::error_code missing;
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(where, missing)) out.push_back(e.path().filename().string());
    if (missing) return std::vector<std::string>{"(missing)"};
    std::ranges::sort(out);
    return out;
  };
  int n = 0;
  for (const bool on_lanes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::format("{}{}", c.name, on_lanes ? ", on lanes" : ""));
      const fs::path base = dir / std::format("case{}", n++);
      const fs::path target = base / "target";
      const fs::path outside = base / "outside";
      fs::create_directories(outside);
      std::vector<v2::FileInfo> files;
      std::vector<std::string> list;
      auto first = inline_answer("d/a00");
      first.mutable_file()->set_path("d/a00");
      std::string awaited;
      for (const char* name : {"a01", "a02", "a03"}) {
        awaited += std::format("{}{}", awaited.empty() ? "" : ", ", testing::json_quote((target / "d" / name).string()));
      }
      list.push_back(rpc_route_for("GetFile", "d/a00",
                                   {std::format(R"({{"status": 200, "await_paths": [{}], "body_b64": "{}"}})", awaited,
                                                testing::base64_encode(first.SerializeAsString()))}));
      for (const std::string& path : paths) {
        files.push_back(entry(path, is_directory(path) ? 2 : 1));
        files.back().set_size(1 << 20);  // enough for lanes at any size rule
        if (path != "d/a00" && !is_directory(path)) list.push_back(get_file_route(path, path));
      }
      list.push_back(rpc_route("ListFiles", {ok(page(std::move(files)))}));
      server.script(routes(list));
      int changes = 0;
      local_fs::before_placing_entry = [&](std::string_view volume_path) {
        if (volume_path != "d/a04") return;
        ++changes;
        EXPECT_EQ(names(target / "d"), before);
        c.change(target, outside);
      };
      auto done = on_lanes ? to_dir_from_caller(target) : to_dir(target);
      local_fs::before_placing_entry = nullptr;
      EXPECT_EQ(changes, 1);
      if (c.error_path.empty()) {
        EXPECT_TRUE(done.has_value()) << done.error().to_string();
        for (const std::string& path : paths) {
          if (!is_directory(path) && (!path.starts_with("d/") || path >= "d/a04")) {
            EXPECT_EQ(read_file(target / path), path) << path;
          }
        }
      } else {
        EXPECT_EQ(done ? "success" : done.error().to_string(),
                  "transport error: volume path escapes download directory: " + c.error_path);
      }
      for (const auto& [where, want] : c.listings) {
        EXPECT_EQ(names(base / where), want) << where;
        for (const std::string& name : want) {
          if (fs::is_regular_file(base / where / name)) {
            EXPECT_EQ(read_file(base / where / name), "d/" + name) << where << "/" << name;
          }
        }
      }
    }
  }
}

// ---- Under a confined process ------------------------------------------

// Gives up root for the user and group 65534.
std::string become_plain_user() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return "setuid refused";
  return "";
}

struct Confinement {
  std::string name;
  std::function<std::string()> confine;
};

// The same download with openat2 and where it is refused.
std::vector<Confinement> with_and_without_openat2() {
  return {{"openat2", [] { return std::string(); }},
          {"one component at a time", [] { return refuse_newer_calls(ENOSYS); }}};
}

class ConfinedDownloadTest : public ::testing::Test {
 protected:
  // download_to_directory of "vol" into `target` in a child process that
  // `confine` has confined first: "success", the error's text, or what
  // went wrong in the child.
  std::string to_dir_in_child(const fs::path& target, const std::function<std::string()>& confine) {
    const std::string url = server.url("/");
    return in_child([&]() -> std::string {
      if (std::string refused = confine(); !refused.empty()) return "cannot confine: " + refused;
      platform::Runtime runtime{platform::RuntimeOptions{.worker_threads = 2}};
      VolumeClient client{url, BearerSession("tok")};
      auto done = runtime.block_on(client.download_to_directory("vol", target, std::nullopt, DownloadConfig{}));
      if (!done) return "runtime: " + done.error().to_string();
      return *done ? "success" : done->error().to_string();
    });
  }

  void script(const std::vector<v2::FileInfo>& entries) {
    std::vector<std::string> list = {rpc_route("ListFiles", {ok(page(entries))})};
    for (const auto& e : entries) {
      if (e.kind() == 1) list.push_back(get_file_route(e.path(), e.path()));
    }
    server.script(routes(list));
  }

  FakeHttpServer server;
  testing::TempDir scratch;
  const fs::path dir{scratch.path()};
};

// Where the system refuses openat2 (kernels before 5.6, some container
// profiles), and with it the calls that change a handle's mode and time,
// each path is opened one component at a time without following a link: a
// nested tree lands with its directories' modes and times (the root path's
// entry leaves the target's own alone), and every link
// in the target, even one that stays inside, is refused as leading out,
// with nothing outside created or changed. A link at the file itself is
// replaced as anywhere.
TEST_F(ConfinedDownloadTest, WithoutOpenat2PathsAreResolvedComponentByComponent) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;                            // made first, below the case's folder
    std::vector<std::pair<std::string, std::string>> links;  // where, what it holds
    std::vector<v2::FileInfo> entries;
    std::string error_path;  // empty: success, every file at its path
  };
  const std::vector<Case> cases = {
      {"nested tree", {}, {},
       {entry("a", 2, 0750, 2000), entry("a/b/c/f.txt", 1), entry("a/g.txt", 1), entry("top.txt", 1),
        entry("a/b/e", 2, 0700, 3000), entry("", 2, 0755, 4000)},
       ""},
      {"link leading out", {}, {{"target/link", "../outside"}}, {entry("link/evil.txt", 1)}, "link/evil.txt"},
      {"directory entry at a link leading out", {}, {{"target/link", "../outside"}}, {entry("link", 2, 0700, 1234)},
       "link"},
      {"link below a directory, leading out", {"target/a"}, {{"target/a/up", "../../outside"}},
       {entry("a/up/new/f.txt", 1)}, "a/up/new/f.txt"},
      {"link staying inside", {"target/real"}, {{"target/link", "real"}}, {entry("link/f.txt", 1)}, "link/f.txt"},
      {"link at the file itself", {}, {{"target/f", "../outside/evil.txt"}}, {entry("f", 1)}, ""},
  };
  int n = 0;
  for (const int err : {ENOSYS, EPERM, E2BIG, EINVAL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::format("{}, openat2 answering {}", c.name, std::error_code(err, std::system_category()).message()));
      const fs::path base = dir / std::format("case{}", n++);
      const fs::path target = base / "target";
      const fs::path outside = base / "outside";
      fs::create_directories(target);
      ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
      fs::create_directories(outside);
      for (const auto& d : c.dirs) fs::create_directories(base / d);
      for (const auto& [where, what] : c.links) fs::create_symlink(what, base / where);
      write_file(outside / "evil.txt", "keep");
      const struct timespec old[2] = {{1000, 0}, {1000, 0}};
      ::utimensat(AT_FDCWD, (outside / "evil.txt").c_str(), old, 0);
      ::utimensat(AT_FDCWD, outside.c_str(), old, 0);
      const auto before = snapshot(outside);
      const auto inside_before = c.dirs.empty() ? std::vector<std::string>{} : snapshot(base / c.dirs[0]);
      script(c.entries);

      const std::string done = to_dir_in_child(target, [err] { return refuse_newer_calls(err); });
      if (c.error_path.empty()) {
        EXPECT_EQ(done, "success");
        for (const auto& e : c.entries) {
          if (e.kind() == 1) {
            EXPECT_FALSE(fs::is_symlink(target / e.path())) << e.path();
            EXPECT_EQ(read_file(target / e.path()), e.path());
          }
          if (e.kind() == 2) {
            struct stat st {};
            EXPECT_EQ(::stat((target / e.path()).c_str(), &st), 0) << e.path();
            if (e.path().empty()) {
              EXPECT_EQ(st.st_mode & 07777, 0751u);
              EXPECT_NE(st.st_mtim.tv_sec, e.updated_at().seconds());
              continue;
            }
            EXPECT_EQ(st.st_mode & 07777, e.mode()) << e.path();
            EXPECT_EQ(st.st_mtim.tv_sec, e.updated_at().seconds()) << e.path();
          }
        }
      } else {
        EXPECT_EQ(done, "transport error: volume path escapes download directory: " + c.error_path);
      }
      EXPECT_EQ(snapshot(outside), before);
      if (!c.dirs.empty()) {
        EXPECT_EQ(snapshot(base / c.dirs[0]), inside_before);
      }
    }
  }
}

// A plain user's directory that exists already without owner-read (0311)
// and is listed 0755 takes the listed mode and time, and the file listed
// in it lands; one listed without owner-read gets that mode, then its
// time. Also where the kernel lacks the calls that change a handle's mode
// and time, or refuses openat2.
TEST_F(ConfinedDownloadTest, ExistingDirectoryWithoutOwnerReadTakesItsListedMode) {
  const std::vector<Confinement> confinements = {
      {"plain user", become_plain_user},
      {"plain user without the newer calls",
       [] {
         std::string refused = become_plain_user();
         return refused.empty() ? refuse_newer_calls(ENOSYS) : refused;
       }},
  };
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  int n = 0;
  for (const Confinement& c : confinements) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / std::format("case{}", n++);
    for (const char* sub : {"", "d", "e"}) {
      fs::create_directories(target / sub);
      ASSERT_EQ(::chown((target / sub).c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod((target / "d").c_str(), 0311), 0);
    script({entry("d", 2, 0755, 4000), entry("d/f.txt", 1), entry("e", 2, 0311, 5000)});

    EXPECT_EQ(to_dir_in_child(target, c.confine), "success");
    EXPECT_EQ(read_file(target / "d" / "f.txt"), "d/f.txt");
    for (const auto& [sub, mode, time] : {std::tuple{"d", 0755u, 4000}, std::tuple{"e", 0311u, 5000}}) {
      struct stat st {};
      EXPECT_EQ(::stat((target / sub).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << sub;
      EXPECT_EQ(st.st_mtim.tv_sec, time) << sub;
    }
  }
}


// A relative path of exactly `size` bytes: names of 250 bytes and a shorter
// last one.
std::string path_of_size(std::size_t size) {
  std::string out;
  while (size - out.size() > 251) out += std::string(250, 'd') + "/";
  return out + std::string(size - out.size(), 'e');
}

// The file or directory at `rel` below `dir`, opened a component at a time
// as a path past the system's limit has to be; -1 when it is not there.
int open_below(const fs::path& dir, const fs::path& rel, int flags) {
  int at = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto part = rel.begin(); at >= 0 && part != rel.end(); ++part) {
    const int next = ::openat(at, part->c_str(), std::next(part) == rel.end() ? flags : O_PATH | O_DIRECTORY);
    ::close(at);
    at = next;
  }
  return at;
}

// Where openat2 is refused, a path is looked up one component at a time;
// that agrees with openat2 on what is too long. A path beneath the target
// of PATH_MAX bytes or more fails at once with the system's text, creating
// nothing (walked component by component it would reach any depth); one a
// byte shorter lands; a name longer than the file system takes fails.
TEST_F(ConfinedDownloadTest, PathsTooLongFailAlikeWithAndWithoutOpenat2) {
  const std::string too_long = "transport error: File name too long (os error 36)";
  const std::vector<std::tuple<std::string, v2::FileInfo, std::string>> cases = {
      {"file in a directory of PATH_MAX - 1 bytes", entry(path_of_size(PATH_MAX - 1) + "/f", 1), "success"},
      {"file in a directory of PATH_MAX bytes", entry(path_of_size(PATH_MAX) + "/f", 1), too_long},
      {"directory of PATH_MAX - 1 bytes", entry(path_of_size(PATH_MAX - 1), 2, 0700, 3000), "success"},
      {"directory of PATH_MAX bytes", entry(path_of_size(PATH_MAX), 2, 0700, 3000), too_long},
      {"file 5000 directories deep", entry([] {
         std::string path;
         for (int i = 0; i < 5000; ++i) path += "d/";
         return path + "f";
       }(), 1), too_long},
      {"file named with NAME_MAX bytes", entry(std::string(NAME_MAX, 'f'), 1), "success"},
      {"file named with NAME_MAX + 1 bytes", entry(std::string(NAME_MAX + 1, 'f'), 1), too_long},
      {"directory named with NAME_MAX + 1 bytes", entry(std::string(NAME_MAX + 1, 'd') + "/e", 2, 0700), too_long},
  };
  int n = 0;
  for (const auto& [name, listed, expected] : cases) {
    for (const auto& [way, confine] : with_and_without_openat2()) {
      SCOPED_TRACE(std::format("{}, {}", name, way));
      const fs::path target = dir / std::format("case{}", n++);
      script({listed});
      EXPECT_EQ(to_dir_in_child(target, confine), expected);
      if (expected != "success") {
        EXPECT_TRUE(!fs::exists(target) || fs::is_empty(target));
        continue;
      }
      const int fd = open_below(target, listed.path(), listed.kind() == 1 ? O_RDONLY : O_PATH | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      if (listed.kind() == 1) {
        std::string bytes(64, '\0');
        bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(fd, bytes.data(), bytes.size()), 0)));
        EXPECT_EQ(bytes, listed.path().substr(0, 64));
      } else {
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_mtim.tv_sec, 3000);
      }
      ::close(fd);
    }
  }
}

// A tree listed level by level, and a file as deep as a path beneath the
// target may go: each entry's look-ups and directories cost in proportion
// to its depth, with or without openat2. Done one component at a time, each
// level looked up from the target again, they took minutes.
TEST_F(ConfinedDownloadTest, DeepTreesTakeTimeInProportionToTheirDepth) {
  std::vector<v2::FileInfo> listed;
  std::string path = "d";
  for (int depth = 1; depth <= 500; ++depth, path += "/d") listed.push_back(entry(path, 2, 0700, 3000));
  const std::string deepest = path_of_size(PATH_MAX - 1) + "/f";
  listed.push_back(entry(deepest, 1));
  int n = 0;
  for (const auto& [way, confine] : with_and_without_openat2()) {
    SCOPED_TRACE(way);
    const fs::path target = dir / std::format("case{}", n++);
    script(listed);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(to_dir_in_child(target, confine), "success");
    // Taking seconds at most here, and minutes when each component of each
    // entry was looked up from the target again.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    struct stat st {};
    EXPECT_EQ(::stat((target / listed[499].path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const int fd = open_below(target, deepest, O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace zorbe::volume
