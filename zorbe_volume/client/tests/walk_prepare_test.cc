// The directory walk (order, entry types, failures) and prepared files with
// their commit identity. Identity values come from Python's blake3 package
// over the byte stream written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <format>
#include <map>
#include <string>
#include <thread>

#include "async_fixture.h"
#include "http_fake_process.h"
#include "volume_fake.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/testing/temp_dir.h"
#include "content/prepare.h"
#include "content/types.h"
#include "content/upload_content.h"
#include "tuning.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {
namespace {

namespace v2 = zorbe::volume::v2;
using testing::FakeHttpServer;
using testing::TempDir;

std::vector<std::string> paths_of(const std::vector<UploadFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

UploadedFile chunked(std::string path, std::string hash, std::uint64_t size, std::optional<std::uint32_t> mode = {}) {
  UploadedFile f;
  f.path = std::move(path);
  f.content.mutable_chunked()->set_hash(std::move(hash));
  f.content.mutable_chunked()->set_size(size);
  if (mode) {
    f.metadata.emplace();
    f.metadata->set_mode(*mode);
  }
  return f;
}

const std::string kHelloHash = "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f";

class WalkTest : public AsyncFixture {
 protected:
  TempDir dir;
};

TEST_F(WalkTest, FilesFirstThenSubdirectoriesLastListedFirst) {
  dir.write("a.txt", "1");
  dir.write("d1/x.txt", "22");
  dir.write("b.txt", "333");
  dir.write("d2/y.txt", "4444");
  dir.write(".hidden/z", "");
  ::symlink((dir / "a.txt").c_str(), (dir / "link-to-file").c_str());
  ::symlink((dir / "d1").c_str(), (dir / "link-to-dir").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0600);
  auto got = run(collect_local_files(dir.path()));
  ASSERT_TRUE(got) << got.error().to_string();
  // The listing order is the file system's; rebuild the expected order from
  // it the way the walk defines it.
  std::vector<std::string> files, dirs;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) dirs.push_back(e.path().filename());
    if (e.is_regular_file()) files.push_back(e.path().filename());
  }
  std::vector<std::string> want = files;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    for (const auto& e : std::filesystem::directory_iterator(dir / *it)) want.push_back(*it + "/" + e.path().filename().string());
  }
  EXPECT_EQ(paths_of(*got), want);
  for (const UploadFile& f : *got) {
    EXPECT_TRUE(f.content.is_local());
    EXPECT_FALSE(f.metadata);
    if (f.path == "d2/y.txt") {
      EXPECT_EQ(f.content.size(), 4u);
      EXPECT_EQ(f.content.local().path, dir / "d2/y.txt");
    }
  }
}

TEST_F(WalkTest, VolumePathsAreLossyTextWithForwardSlashes) {
  dir.write("a\\b", "x");
  dir.write(std::string("bad\xff") + "name", "y");
  auto got = run(collect_local_files(dir.path() + "/"));
  ASSERT_TRUE(got);
  auto paths = paths_of(*got);
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "bad\xEF\xBF\xBDname"}));
}

TEST_F(WalkTest, EmptyTreesAndLinkedRoots) {
  std::filesystem::create_directories(dir / "only/dirs");
  ::symlink((dir / "only").c_str(), (dir / "root-link").c_str());
  auto empty = run(collect_local_files(dir / "only"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  dir.write("only/dirs/f", "x");
  auto linked = run(collect_local_files(dir / "root-link"));
  ASSERT_TRUE(linked);
  EXPECT_EQ(paths_of(*linked), std::vector<std::string>{"dirs/f"});
}

TEST_F(WalkTest, FailuresEndTheWalk) {
  const std::string file = dir.write("file", "x");
  struct Case {
    std::string root;
    std::string message;
  };
  for (const Case& c : {Case{file, "Not a directory"}, Case{dir / "missing", "No such file or directory"}}) {
    auto got = run(collect_local_files(c.root));
    ASSERT_FALSE(got) << c.root;
    EXPECT_EQ(got.error(), VolumeClientError::transport(c.message));
  }
  if (::geteuid() != 0) {  // root reads every directory
    dir.write("locked/inner", "x");
    ::chmod((dir / "locked").c_str(), 0);
    auto got = run(collect_local_files(dir.path()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), VolumeClientError::transport("Permission denied"));
  }
}

TEST(CommitIdentity, WorkedExamples) {
  struct Case {
    std::string name;
    std::string ref;
    std::vector<UploadedFile> files;
    std::string id;
  };
  UploadedFile empty_file;
  empty_file.path = "e";
  empty_file.content.mutable_empty();
  const Case cases[] = {
      {"no files under main", "main", {}, "baf5e5791c5adf6d7c9e22012ed70f69a4700acbf6c35ed7a97bab1897f388c2"},
      {"empty ref name", "", {}, "032a3e274c668963fa494798f5a6bede2c00b0c0261472d9627a4ce65709047c"},
      {"one file without mode", "main", {chunked("a.txt", kHelloHash, 5)},
       "5df41741302960c9ca0ee8baf87f6c16517a88a0302b1aeb668571b0685c7236"},
      {"one file with mode 0644", "main", {chunked("a.txt", kHelloHash, 5, 0644)},
       "d22fb32feafbca0af6d95d52a1b9ce5cdc8c1a49b055d732caf35fa7bf7b5f46"},
  };
  for (const Case& c : cases) {
    auto got = file_tree_commit_id(c.ref, c.files);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.id) << c.name;
  }
  std::string upper = kHelloHash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*file_tree_commit_id("main", {chunked("a.txt", upper, 5)}), cases[2].id);
  // Packed and chunked references of the same content identify alike.
  UploadedFile packed;
  packed.path = "a.txt";
  packed.content.mutable_packed()->set_hash(kHelloHash);
  packed.content.mutable_packed()->set_size(5);
  EXPECT_EQ(*file_tree_commit_id("main", {packed}), cases[2].id);
}

TEST(CommitIdentity, OrderRefModeAndIgnoredFields) {
  const std::vector<UploadedFile> files{chunked("b", kHelloHash, 5, 0644), chunked("B", kHelloHash, 5),
                                        chunked("a.txt", kHelloHash, 5), chunked("a/x", kHelloHash, 5)};
  std::vector<UploadedFile> reversed(files.rbegin(), files.rend());
  const std::string id = *file_tree_commit_id("main", files);
  EXPECT_EQ(*file_tree_commit_id("main", reversed), id);
  EXPECT_NE(*file_tree_commit_id("dev", files), id);
  auto changed = files;
  changed[0].metadata->set_mode(0755);
  EXPECT_NE(*file_tree_commit_id("main", changed), id);
  changed = files;
  changed[0].metadata->set_uid(7);
  changed[0].metadata->set_gid(8);
  changed[0].metadata->mutable_updated_at()->set_seconds(99);
  changed[0].refs.emplace_back().set_object_key("k");
  EXPECT_EQ(*file_tree_commit_id("main", changed), id);
}

TEST(CommitIdentity, RefusesInvalidSets) {
  struct Case {
    std::vector<UploadedFile> files;
    std::string message;
  };
  UploadedFile missing;
  missing.path = "m";
  UploadedFile inline_file;
  inline_file.path = "i";
  inline_file.content.mutable_inline_()->set_data("x");
  std::vector<Case> cases;
  for (std::string bad : {"/a", "a/", "a//b", "./a", "a/../b", ".", ""}) {
    cases.push_back({{chunked(bad, kHelloHash, 5)}, std::format("invalid file path \"{}\"", bad)});
  }
  cases.push_back({{chunked("x", kHelloHash, 5), chunked("x", kHelloHash, 5)}, "duplicate file path \"x\""});
  cases.push_back({{chunked("a/b", kHelloHash, 5), chunked("a", kHelloHash, 5)}, "file path \"a/b\" contains another file"});
  cases.push_back({{missing}, "file content is missing"});
  cases.push_back({{inline_file}, "inline content cannot identify a regular file"});
  cases.push_back({{chunked("h", kHelloHash.substr(1), 5)}, std::format("invalid BLAKE3 content hash \"{}\"", kHelloHash.substr(1))});
  cases.push_back({{chunked("q\"\n", kHelloHash, 5), chunked("q\"\n", kHelloHash, 5)}, "duplicate file path \"q\\\"\\n\""});
  for (const Case& c : cases) {
    auto got = file_tree_commit_id("main", c.files);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error(), VolumeClientError::rpc(StatusCode::kInvalidArgument, c.message));
  }
  for (auto ok : {std::vector{chunked("a/b", kHelloHash, 5), chunked("a/c", kHelloHash, 5)},
                  std::vector{chunked("ab", kHelloHash, 5), chunked("a/b", kHelloHash, 5)},
                  std::vector{chunked("a b\\c", kHelloHash, 5)}}) {
    EXPECT_TRUE(file_tree_commit_id("main", ok));
  }
}

class PrepareTest : public AsyncFixture {
 protected:
  TempDir dir;
};

TEST_F(PrepareTest, HashesEveryFileAndKeepsTheListAsGiven) {
  const std::string path = dir.write("hello", "hello");
  ::chmod(path.c_str(), 0644);
  std::vector<UploadFile> files;
  files.push_back(UploadFile{"a.txt", UploadContent::inline_bytes(platform::share_bytes(std::string_view("hello"))),
                             std::nullopt});
  auto got = run(prepare_files(files, std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->ref_name, "main");
  EXPECT_EQ(got->commit_id, "5df41741302960c9ca0ee8baf87f6c16517a88a0302b1aeb668571b0685c7236");
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_FALSE(got->files[0].metadata);

  // The same bytes from a local file carry its mode, so the identity differs.
  auto local = run(prepare_files({UploadFile{"a.txt", *UploadContent::local_path_blocking(path), std::nullopt}}, "main"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->commit_id, "d22fb32feafbca0af6d95d52a1b9ce5cdc8c1a49b055d732caf35fa7bf7b5f46");
  EXPECT_FALSE(local->files[0].metadata);  // captured for the identity only

  auto empty_ref = run(prepare_files({}, std::string()));
  EXPECT_EQ(empty_ref->commit_id, "032a3e274c668963fa494798f5a6bede2c00b0c0261472d9627a4ce65709047c");
}

TEST_F(PrepareTest, ReadsBeforeValidatingAndStopsAtTheFirstReadError) {
  const std::string path = dir.write("shrinks", "0123456789");
  auto content = *UploadContent::local_path_blocking(path);
  dir.write("shrinks", "01234");
  std::vector<UploadFile> files{UploadFile{"/bad path", content, std::nullopt}};
  auto got = run(prepare_files(files, std::nullopt));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), VolumeClientError::transport("unexpected end of file"));

  files[0].content = UploadContent::inline_bytes(platform::share_bytes(std::string_view("x")));
  auto invalid = run(prepare_files(files, std::nullopt));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), VolumeClientError::rpc(StatusCode::kInvalidArgument, "invalid file path \"/bad path\""));
}

TEST_F(PrepareTest, LargeFilesAreHashedInPiecesUpToTheMeasuredSize) {
  const std::size_t piece = 4 * 1024 * 1024;
  std::string bytes(piece + 1, 'p');
  bytes.back() = 'q';
  const std::string path = dir.write("big", bytes);
  auto content = *UploadContent::local_path_blocking(path);
  dir.write("big", bytes + "grown");
  auto got = run(prepare_files({UploadFile{"big", content, FileMetadata()}}, std::nullopt));
  ASSERT_TRUE(got);
  UploadedFile same = chunked("big", bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                              bytes.size());
  same.metadata = FileMetadata();
  EXPECT_EQ(got->commit_id, *file_tree_commit_id("main", {same}));
}

// Many files of every kind, hashed at once, give the identity of their
// bytes hashed one file at a time. Sizes straddle the read block and piece
// lengths; the large files sit early, in the middle and last.
TEST_F(PrepareTest, ManyFilesGiveTheIdentityOfEachFileHashedAlone) {
  FakeHttpServer server;
  const std::size_t small[] = {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, 262143, 262144, 262145};
  const std::map<std::size_t, std::size_t> large{{3, 4194304}, {100, 4194305}, {150, 9000001}, {239, 5242880}};
  std::vector<UploadFile> files;
  std::vector<UploadedFile> alone;
  std::string routes;
  for (std::size_t i = 0; i < 240; ++i) {
    const std::size_t size = large.contains(i) ? large.at(i) : small[i % std::size(small)];
    std::string bytes(size, '\0');
    for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((b * 31 + i * 7 + b / 4096) & 0xFF);
    const std::string path = std::format("d{}/f{:03}", i % 7, i);
    UploadedFile expected;
    expected.path = path;
    if (size == 0) {
      expected.content.mutable_empty();
    } else {
      expected.content.mutable_chunked()->set_hash(
          bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), size)));
      expected.content.mutable_chunked()->set_size(size);
    }
    std::optional<FileMetadata> own;
    UploadContent content = UploadContent::inline_bytes(platform::share_bytes(std::string_view(bytes)));
    switch (i % 6) {
      case 0:  // remote, small enough for one answer
        if (size > 65536) break;
        routes += std::format(R"({}{{"method": "GET", "path": "/{}", "responses": [{{"status": 206, "body_b64": "{}"}}]}})",
                              routes.empty() ? "" : ", ", i, testing::base64_encode(bytes));
        content = UploadContent::remote(server.url(std::format("/{}", i)), HttpTransport(), size);
        break;
      case 1:  // inline, with metadata of its own
        own.emplace().set_mode(0640);
        break;
      case 2:  // inline
        break;
      default: {  // local, its own mode or one given
        const std::string local = dir.write(path, bytes);
        ::chmod(local.c_str(), i % 2 == 0 ? 0600 : 0755);
        content = *UploadContent::local_path_blocking(local);
        if (i % 6 == 5) {
          own.emplace().set_mode(0700);
        } else {
          expected.metadata.emplace().set_mode(i % 2 == 0 ? 0600 : 0755);
        }
      }
    }
    if (own) expected.metadata = own;
    files.push_back(UploadFile{path, content, own});
    alone.push_back(std::move(expected));
  }
  server.script("[" + routes + "]");
  auto got = run(prepare_files(files, std::nullopt));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->commit_id, *file_tree_commit_id("main", alone));
  EXPECT_EQ(paths_of(got->files), paths_of(files));
}

// Whichever file fails first in time, the error reported is that of the
// first failing file in list order: here later files are larger, so they
// are read, and fail, before the earlier ones.
TEST_F(PrepareTest, TheFirstFailureInListOrderIsReported) {
  FakeHttpServer server;
  server.script(R"([{"method": "GET", "path": "/gone", "responses": [{"status": 404}]}])");
  struct Case {
    std::string name;
    // per file: o readable, s shrunk after measuring, m missing, r remote
    // answering 404; upper case S and M the same for files of several pieces
    std::string files;
    std::string error;
  };
  const Case cases[] = {
      {"a small file that shrank, then many larger ones gone", "s" + std::string(60, 'm'), "unexpected end of file"},
      {"one gone among many readable ones", std::string(40, 'o') + "m" + std::string(20, 'o'),
       "No such file or directory"},
      {"a remote failure, then local ones", "or" + std::string(30, 'm'), "remote ranged GET failed: HTTP 404"},
      {"a local failure, then a remote one", "s" + std::string(30, 'o') + "r", "unexpected end of file"},
      {"a large file shrunk into its second piece, then a larger one gone", "oSoM", "unexpected end of file"},
      {"a large file gone, then a larger one shrunk", "MS", "No such file or directory"},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    std::vector<UploadFile> files;
    for (std::size_t i = 0; i < cases[c].files.size(); ++i) {
      const char kind = cases[c].files[i];
      const std::string path = std::format("c{}/f{:02}", c, i);
      if (kind == 'r') {
        files.push_back(UploadFile{path, UploadContent::remote(server.url("/gone"), HttpTransport(), 5), std::nullopt});
        continue;
      }
      const std::size_t size = kind == 's' ? 100 : kind == 'S' ? 9 << 20 : kind == 'M' ? 13 << 20 : 1000 + 1000 * i;
      const std::string local = dir.write(path, std::string(size, 'x'));
      files.push_back(UploadFile{path, *UploadContent::local_path_blocking(local), std::nullopt});
      if (kind == 's') dir.write(path, "short");
      if (kind == 'S') dir.write(path, std::string(5 << 20, 'x'));
      if (kind == 'm' || kind == 'M') std::filesystem::remove(local);
    }
    auto got = run(prepare_files(files, std::nullopt));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), VolumeClientError::transport(cases[c].error)) << got.error().to_string();
  }
}

// A file measured and then swapped for a FIFO before it is read: hashing
// it (in one read, or in pieces for a large one) and reading a chunk of it
// for an upload fail at once, naming it, instead of waiting for a writer. Should a read wait after all, a writer comes by
// after a few seconds and ends it, so that the test fails instead of
// hanging.
TEST_F(PrepareTest, ASourceSwappedForAFifoFailsAtOnce) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    const std::string path = dir.write(std::format("fifo{}", size), std::string(size, 'x'));
    const UploadContent content = *UploadContent::local_path_blocking(path);
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::atomic<bool> done = false;
    std::thread writer([&] {
      const auto from = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!done) {
        if (std::chrono::steady_clock::now() > from) {
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto hashed = run(prepare_files({UploadFile{"f", content, std::nullopt}}, std::nullopt));
    auto chunk = run(read_content_chunk(content, Slice{0, 1}));
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    writer.join();
    const auto refused = VolumeClientError::transport(std::format("not a regular file: \"{}\"", path));
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error(), refused);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error(), refused);
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}

// A local file found missing before a slow remote file is read ends the
// call at once, and the read of the remote file, already under way, is
// cancelled and awaited before it returns: nothing it does (a log record, a
// completion handed to the call's thread) comes after the return. On a
// caller loop that ends with the call, as a blocking call's does, such a
// completion would reach freed memory.
TEST_F(PrepareTest, AFailureBeforeASlowRemoteFileLeavesNoReadBehind) {
  const std::string gone = dir.write("gone", "gone");
  auto local = *UploadContent::local_path_blocking(gone);
  std::filesystem::remove(gone);
  auto sink = std::make_shared<test::CapturingSink>();
  platform::log::set_sink(sink);
  struct Drive {
    std::string name;
    bool caller_loop;
  };
  for (const Drive& drive : {Drive{"on the runtime", false}, Drive{"on a caller loop that ends with the call", true}}) {
    SCOPED_TRACE(drive.name);
    FakeHttpServer server;
    server.script(R"([{"method": "GET", "path": "/fast", "responses": [{"status": 206, "body": "fast"}]},
                      {"method": "GET", "path": "/slow", "responses": [{"status": 206, "delay_ms": 1500, "body": "slow"}]}])");
    const std::vector<UploadFile> files{
        UploadFile{"gone", local, std::nullopt},
        UploadFile{"fast", UploadContent::remote(server.url("/fast"), HttpTransport(), 4), std::nullopt},
        UploadFile{"slow", UploadContent::remote(server.url("/slow"), HttpTransport(), 4), std::nullopt}};
    const auto started = std::chrono::steady_clock::now();
    VolumeResult<PreparedFiles> got;
    if (drive.caller_loop) {
      platform::HttpCallerLoop loop(runtime.executor(), platform::HttpClient::create());
      auto ran = loop.run(prepare_files(files, std::nullopt));
      ASSERT_TRUE(ran) << ran.error().to_string();
      got = std::move(*ran);
    } else {
      got = run(prepare_files(files, std::nullopt));
    }
    const auto records = sink->lines().size();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), VolumeClientError::transport("No such file or directory"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    EXPECT_EQ(sink->lines().size(), records) << sink->all_text();
  }
  platform::log::set_sink(nullptr);
}

// A local file found missing ahead of remote files whose server holds its
// answers ends the call at once, whether it is found before the read of
// the remote content starts or while it is awaited (here: once the jobs
// have taken the pieces of a large file before it): the read is cancelled
// where it stands, its request hung up on before the call returns, and
// none is started after.
TEST_F(PrepareTest, AFailureAheadOfHeldRemoteFilesReturnsAtOnce) {
  const std::string gone = dir.write("gone", "gone");
  auto missing = *UploadContent::local_path_blocking(gone);
  std::filesystem::remove(gone);
  const auto large = *UploadContent::local_path_blocking(dir.write("large", std::string(24 * kPreparePiece, 'l')));
  for (const bool after_large : {false, true}) {
    SCOPED_TRACE(after_large ? "found while the read is awaited" : "found first");
    FakeHttpServer server;
    server.script(R"([{"method": "GET", "path": "/held*", "responses": [{"status": 206, "delay_ms": 20000, "body": "held"}]}])");
    std::vector<UploadFile> files;
    if (after_large) files.push_back(UploadFile{"large", large, std::nullopt});
    files.push_back(UploadFile{"gone", missing, std::nullopt});
    for (int i = 0; i < 4; ++i) {
      files.push_back(UploadFile{std::format("r{}", i),
                                 UploadContent::remote(server.url(std::format("/held{}", i)), HttpTransport(), 4),
                                 std::nullopt});
    }
    const double started = testing::steady_ms();
    auto got = run(prepare_files(files, std::nullopt));
    const double returned = testing::steady_ms();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), VolumeClientError::transport("No such file or directory"));
    EXPECT_LT(returned - started, 5000);
    for (const auto& r : server.in_flight_at(returned)) ADD_FAILURE() << r.path << " left in flight";
  }
}

}  // namespace
}  // namespace zorbe::volume
