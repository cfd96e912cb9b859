// Upload content: inline, local and remote reads with their exact failure
// texts, metadata capture, measuring and re-measuring local files, and the
// remote retry rule against the scripted HTTP fake.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "async_fixture.h"
#include "http_fake_process.h"
#include "content/siphash.h"
#include "zorbe/testing/temp_dir.h"
#include "content/upload_content.h"
#include "zorbe/volume/upload_files.h"

namespace zorbe::volume {
namespace {

using testing::FakeHttpServer;
using testing::TempDir;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string text(const SharedBytes& bytes) { return std::string(platform::as_text(*bytes)); }

// Gives the tests a temporary directory and helpers that run the asynchronous calls to completion,
// so that a test body reads as plain sequential code.
class UploadContentTest : public AsyncFixture {
 protected:
  VolumeResult<SharedBytes> read(const UploadContent& content, Slice slice) {
    return run(read_content_chunk(content, slice));
  }
  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  UploadContent local(const std::string& path) {
    auto made = run(UploadContent::local_path(path));
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  TempDir dir;
};

TEST_F(UploadContentTest, InlineReadsShareAndRefuseRangesPastTheEnd) {
  const SharedBytes bytes = platform::share_bytes(std::string_view("0123456789"));
  const UploadContent content = UploadContent::inline_bytes(bytes);
  EXPECT_EQ(content.size(), 10u);
  auto whole = read(content, {0, 10});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get(), bytes.get());  // shared, not copied
  EXPECT_EQ(text(*read(content, {3, 4})), "3456");
  // An empty range starting exactly at the end is still in bounds.
  EXPECT_EQ(text(*read(content, {10, 0})), "");
  struct Bad {
    Slice slice;
    std::string message;
  };
  // In the second case offset plus length wraps to 0 in 64 bits, which a plain check of the sum
  // against 10 would let through. The message prints the two numbers unsummed for the same reason.
  for (const Bad& bad : {Bad{{9, 2}, "read_chunk out of range: 9+2 > 10"},
                         Bad{{kMax - 1, 2}, std::format("read_chunk out of range: {}+2 > 10", kMax - 1)}}) {
    auto r = read(content, bad.slice);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VolumeClientError::transport(bad.message));
  }
}

TEST_F(UploadContentTest, LocalReadsExactRangesAndReportShortFiles) {
  const std::string path = dir.write("f", "0123456789");
  const UploadContent content = local(path);
  EXPECT_EQ(content.size(), 10u);
  EXPECT_EQ(content.local().path, path);
  EXPECT_EQ(text(*read(content, {2, 5})), "23456");
  EXPECT_EQ(text(*read(content, {0, 0})), "");
  // Local reads are not held against the measured size: 5+6 passes the end of the 10 bytes and
  // fails with the file's own end, not with the range text of inline content. A length of 2^62
  // must end the same way and not in a failed allocation.
  struct Bad {
    Slice slice;
    std::string message;
  };
  // Offsets of 2^63 and above never reach the system as negative numbers.
  for (const Bad& bad : {Bad{{5, 6}, "unexpected end of file"}, Bad{{1ull << 63, 1}, "unexpected end of file"},
                         Bad{{kMax, 1}, "unexpected end of file"},
                         Bad{{0, 1ull << 62}, "unexpected end of file"}}) {
    auto r = read(content, bad.slice);
    ASSERT_FALSE(r) << bad.slice.offset;
    EXPECT_EQ(r.error(), VolumeClientError::transport(bad.message)) << bad.slice.offset;
  }
  std::filesystem::remove(path);
  // Even an empty read goes to the file, so a file that has vanished is noticed.
  auto gone = read(content, {0, 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), VolumeClientError::transport("No such file or directory"));
}

TEST_F(UploadContentTest, LocalSizeIsKeptUntilRefreshed) {
  const std::string path = dir.write("grow", "abc");
  const UploadContent content = local(path);
  // Rewrites the file behind the content's back: the size stays at the 3 bytes measured earlier,
  // while reads see the new 6.
  dir.write("grow", "abcdef");
  EXPECT_EQ(content.size(), 3u);
  EXPECT_EQ(text(*read(content, {0, 6})), "abcdef");  // read as the file is now
  // Refreshing measures again and returns a new content; the one passed in is const and keeps its
  // size.
  auto refreshed = run(refresh_local_path(content));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->size(), 6u);
  const UploadContent inline_content = UploadContent::inline_bytes(platform::share_bytes(std::string_view("x")));
  // Inline content has nothing to measure and comes back with the same buffer.
  EXPECT_EQ(run(refresh_local_path(inline_content))->inline_data().get(), inline_content.inline_data().get());

  // The blocking variant measures on the calling thread and returns its result directly, without
  // the runtime.
  auto blocking = UploadContent::local_path_blocking(path);
  ASSERT_TRUE(blocking);
  EXPECT_EQ(blocking->size(), 6u);
}

TEST_F(UploadContentTest, LocalPathsAreRefusedWithTheSystemsTextOrForANulByte) {
  auto missing = run(UploadContent::local_path(dir / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), VolumeClientError::transport("No such file or directory"));
  const std::string real = dir.write("a", "x");
  // The part before the NUL names a file that exists. A system call would stop at the NUL and open
  // that file, so the path has to be refused before it gets there.
  std::string with_nul = real;
  with_nul.push_back('\0');
  with_nul += "ignored";
  auto nul = run(UploadContent::local_path(with_nul));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), VolumeClientError::transport("file path contains a NUL byte"));
  EXPECT_FALSE(UploadContent::local_path_blocking(with_nul));
  // A directory is refused when it is measured, naming it.
  auto directory = run(UploadContent::local_path(dir.path()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), VolumeClientError::transport(std::format("Is a directory: \"{}\"", dir.path())));
}

// What is not a regular file is never content: given directly or through a
// link it is refused when measured; a 1 MiB file measured and then replaced
// by one (a link put in its place) is refused by every read, naming the
// path, gives no metadata and cannot be measured again. Read instead,
// /dev/zero would give a mebibyte of zeros, and a FIFO, a socket, /dev/null
// or a file of /proc, measured empty, would be stored empty.
TEST_F(UploadContentTest, WhatIsNotARegularFileIsNeverContent) {
  std::filesystem::create_directories(dir / "specials");
  ASSERT_EQ(::mkfifo((dir / "specials/fifo").c_str(), 0600), 0);
  // Binding is enough to create the socket's file; nothing listens on it. The descriptor stays
  // open until the end of the test.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "specials/socket";
  // The address has a small fixed array for the path. A temporary directory with a long name fails
  // the test here instead of overrunning the array in the copy below, which includes the closing
  // NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  struct Special {
    std::string path;
    std::string fault;
  };
  // The directory is the one entry with a fault text of its own.
  const Special specials[] = {
      {dir / "specials/fifo", "not a regular file"},  {socket_path, "not a regular file"},
      {"/dev/zero", "not a regular file"},             {"/dev/urandom", "not a regular file"},
      {"/dev/null", "not a regular file"},             {"/proc/self/status", "not a regular file"},
      {"/proc/self/environ", "not a regular file"},    {dir / "specials", "Is a directory"},
  };
  const std::string big(1 << 20, 'b');
  auto refused = [](const std::string& fault, const std::string& path) {
    return std::format("transport error: {}: \"{}\"", fault, path);
  };
  // Turns a result into text either way, so a read that wrongly succeeds shows up as "success" in
  // the failure message instead of as a bare false.
  auto text_of = [](const auto& result) { return result ? std::string("success") : result.error().to_string(); };
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    const Special& special = specials[i];
    SCOPED_TRACE(special.path);
    const std::string link = dir / std::format("link{}", i);
    ASSERT_EQ(::symlink(special.path.c_str(), link.c_str()), 0);
    // The error names the path as it was given: for a link that is the link, not its target.
    for (const std::string& given : {special.path, link}) {
      EXPECT_EQ(text_of(run(UploadContent::local_path(given))), refused(special.fault, given));
      EXPECT_EQ(text_of(UploadContent::local_path_blocking(given)), refused(special.fault, given));
    }

    const std::string path = dir.write(std::format("big{}", i), big);
    const UploadContent content = local(path);
    // rename moves the link itself and replaces the file in one step, so the content measured a
    // moment ago now leads to the special file under an unchanged path.
    ASSERT_EQ(::rename(link.c_str(), path.c_str()), 0);
    const std::string want = refused(special.fault, path);
    // The ways to read are tried in turn on the same swapped path: the chunk read, the pooled and
    // hashed read, the source's direct read and the read through a block. They must agree on the
    // text.
    const UploadSource source(content);
    auto pool = std::make_shared<platform::BufferPool>(4 << 20);
    EXPECT_EQ(text_of(read(content, {0, big.size()})), want);
    // A read of no bytes is refused as well, so an empty slice cannot hide the swap.
    EXPECT_EQ(text_of(read(content, {0, 0})), want);
    EXPECT_EQ(text_of(run(read_content(content, {0, big.size()}, ReadOptions{pool, true, {}}))), want);
    EXPECT_EQ(text_of(source.read_here({0, big.size()}, ReadOptions{pool, true, {}})), want);
    // The block is a sixteenth of the 1 MiB asked for, so a full read would call back several
    // times. The count shows that not one byte is handed over before the refusal.
    std::vector<std::uint8_t> block(64 << 10);
    std::size_t handed = 0;
    EXPECT_EQ(text_of(read_through(content, {0, big.size()}, block, [&](auto bytes) { handed += bytes.size(); })),
              want);
    EXPECT_EQ(handed, 0u);
    EXPECT_FALSE(local_file_metadata(content));
    EXPECT_EQ(text_of(run(refresh_local_path(content))), want);
  }
  ::close(sock);
}

// read_content gives read_content_chunk's bytes with their hash when asked for. A
// local file is read into a buffer of the caller's pool, which comes back
// there when let go and serves the next read; its blocking job waits for a
// permit of the caller's limit.
TEST_F(UploadContentTest, ReadIntoHashesAndReusesPooledBuffers) {
  const std::string big(100 * 1024, 'b');  // hashed on the blocking pool
  const SharedBytes big_bytes = platform::share_bytes(big);
  struct Case {
    std::string name;
    UploadContent content;
    Slice slice;
    std::string want;
  };
  // Small and large slices of both kinds, because 100 KiB is hashed on another path than a few
  // bytes. The results must not show the difference.
  const Case cases[] = {
      {"local", local(dir.write("f", "0123456789")), {2, 5}, "23456"},
      {"local, large", local(dir.write("big", big)), {0, big.size()}, big},
      {"inline", UploadContent::inline_bytes(platform::share_bytes(std::string_view("0123456789"))), {2, 5}, "23456"},
      {"inline, large", UploadContent::inline_bytes(big_bytes), {0, big.size()}, big},
  };
  for (const Case& c : cases) {
    auto pool = std::make_shared<platform::BufferPool>(1 << 20);
    auto hashed = run(read_content(c.content, c.slice, ReadOptions{pool, true, {}}));
    ASSERT_TRUE(hashed) << c.name << ": " << hashed.error().to_string();
    EXPECT_EQ(text(hashed->data), c.want) << c.name;
    // The hash covers the slice that was read, not the whole content: for "23456" it is the hash
    // of those five bytes.
    EXPECT_EQ(hash_hex(hashed->hash), bytes_hash_hex(*hashed->data)) << c.name;
    auto plain = run(read_content(c.content, c.slice, ReadOptions{pool, false, {}}));
    ASSERT_TRUE(plain) << c.name;
    // Without hashing the field keeps its default value, so a caller must not take it for the hash
    // of the data.
    EXPECT_EQ(plain->hash, Hash32{}) << c.name;
    EXPECT_EQ(text(plain->data), c.want) << c.name;
  }
  EXPECT_EQ(run(read_content(cases[3].content, cases[3].slice, {}))->data.get(), big_bytes.get());  // shared

  auto pool = std::make_shared<platform::BufferPool>(1 << 20);
  const UploadContent& file = cases[0].content;
  auto first = run(read_content(file, {0, 10}, ReadOptions{pool, false, {}}));
  // Kept just to compare addresses later; it must not be read through once the buffer has gone
  // back to the pool.
  const std::uint8_t* memory = first->data->data();
  // A buffer in use does not count as kept; it counts once its last reference is let go.
  EXPECT_EQ(pool->kept_bytes(), 0u);
  first->data.reset();
  // At least 10, because a buffer may be larger than the read it served.
  EXPECT_GE(pool->kept_bytes(), 10u);
  auto second = run(read_content(file, {3, 4}, ReadOptions{pool, false, {}}));
  // The same address shows that the buffer was reused, and the 4 bytes of the second read show
  // that nothing of the earlier 10 is left in view.
  EXPECT_EQ(second->data->data(), memory);
  EXPECT_EQ(text(second->data), "3456");

  // Starts with no permits, so the read cannot begin; the 50 ms timeout keeps the test from
  // waiting forever.
  platform::Semaphore jobs(0);
  auto held = runtime.block_on(platform::timeout(platform::Duration::from_millis(50),
                                                 read_content(file, {0, 1}, ReadOptions{nullptr, false, jobs})));
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);  // no permit, no read
  // With one permit the same read goes through, so it was the limit alone that held it back.
  jobs.add_permits(1);
  auto let = run(read_content(file, {0, 1}, ReadOptions{nullptr, false, jobs}));
  ASSERT_TRUE(let);
  EXPECT_EQ(text(let->data), "0");
}

TEST_F(UploadContentTest, MetadataOfLocalFilesOnly) {
  const std::string path = dir.write("m", "x");
  // The setuid bit is set to show that the special bits are kept with the permissions, while the
  // file type bits are not part of the reported mode.
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  const UploadContent content = local(path);
  auto metadata = local_file_metadata(content);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->mode(), 04755u);
  EXPECT_TRUE(metadata->has_updated_at());
  // Owner and group are left unset, although the system reports them along with the mode.
  EXPECT_FALSE(metadata->has_uid());
  EXPECT_FALSE(metadata->has_gid());

  // A time 100 seconds before the epoch is left out of the metadata; the mode is still given.
  const struct timeval before_epoch[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes(path.c_str(), before_epoch), 0);
  metadata = local_file_metadata(content);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->has_mode());
  EXPECT_FALSE(metadata->has_updated_at());

  const struct timespec precise[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), precise, 0), 0);
  metadata = local_file_metadata(content);
  EXPECT_EQ(metadata->updated_at().seconds(), 1700000000);
  // The fraction survives in full, not rounded to micro- or milliseconds.
  EXPECT_EQ(metadata->updated_at().nanos(), 123456789);

  std::filesystem::remove(path);
  // A missing file gives no metadata rather than an error, the same answer as for inline and
  // remote content.
  EXPECT_FALSE(local_file_metadata(content));
  EXPECT_FALSE(local_file_metadata(UploadContent::inline_bytes(platform::share_bytes(std::string_view("x")))));
  EXPECT_FALSE(local_file_metadata(UploadContent::remote("http://x/", HttpTransport(), 1)));
}

TEST(SipHash, ReferenceVectorAndRetryDelays) {
  // SipHash-2-4 with key 00..0f over 00..0e, from the algorithm's paper; the
  // 1-3 variant differs only in its round counts.
  std::vector<std::uint8_t> message(15);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  // The key bytes 00 to 0f are passed as two little-endian words, so byte 00 is the lowest of the
  // first word and 08 the lowest of the second.
  EXPECT_EQ((siphash<2, 4>(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message)), 0xa129ca6149be45e5ull);

  // The wait doubles from the first attempt to the second, with at most a quarter added on top:
  // 100 to 125 ms, then 200 to 250 ms.
  for (std::uint64_t offset : {0ull, 4194304ull, 1ull << 40}) {
    const std::uint64_t first = remote_retry_delay("https://store.example/o?sig=1", offset, 1).as_millis();
    const std::uint64_t second = remote_retry_delay("https://store.example/o?sig=1", offset, 2).as_millis();
    EXPECT_GE(first, 100u);
    EXPECT_LE(first, 125u);
    EXPECT_GE(second, 200u);
    EXPECT_LE(second, 250u);
    // The added part is not random: the same URL, offset and attempt give the same delay, which
    // lets the decision test below compute the delay it expects.
    EXPECT_EQ(first, remote_retry_delay("https://store.example/o?sig=1", offset, 1).as_millis());
  }
}

// The decision after each attempt of a ranged read of 4 bytes at offset 8.
TEST(RemoteReadDecision, ByAttemptAndAnswer) {
  const std::string url = "https://store.example/o?sig=1";
  const Slice slice{8, 4};
  // Builds an answer as the transport would return it. A truncated body is one that was cut off
  // while being received, and the announced length is optional.
  auto answer = [](std::uint16_t status, std::string_view body = "", bool truncated = false,
                   std::optional<std::uint64_t> announced = std::nullopt) {
    TransportResponse response;
    response.status = status;
    response.body = platform::share_bytes(body);
    response.body_truncated = truncated;
    response.content_length = announced;
    return VolumeResult<TransportResponse>(std::move(response));
  };
  auto retry = [&](std::uint64_t attempt) {
    return VolumeRetryDecision::retry_after(remote_retry_delay(url, slice.offset, attempt));
  };
  auto fail = [](std::string text) { return VolumeRetryDecision::fail(VolumeClientError::transport(std::move(text))); };
  // Done means that the attempt's result is handed to the caller as it is, which can be an error:
  // a send failure on the third and last attempt ends this way.
  const auto done = VolumeRetryDecision::done();
  const VolumeResult<TransportResponse> dropped = std::unexpected(VolumeClientError::transport("reset"));
  struct Case {
    std::string name;
    std::uint64_t attempt;
    VolumeResult<TransportResponse> answer;
    VolumeRetryDecision expected;
  };
  // Attempts count from 1 and the third is the last. The cut-off cases hold the 4 bytes wanted and
  // still fail, because more were coming: the length reported is the announced 10 or, with nothing
  // announced, one more than was received, 4 + 1 = 5.
  const std::vector<Case> cases = {
      {"the range", 1, answer(206, "abcd"), done},
      {"the range on the last attempt", 3, answer(200, "abcd"), done},
      {"short body", 1, answer(206, "abc"), fail("remote range at offset 8 returned 3 bytes, expected 4")},
      {"cut off, length announced", 1, answer(200, "abcd", true, 10),
       fail("remote range at offset 8 returned 10 bytes, expected 4")},
      {"cut off, nothing announced", 1, answer(200, "abcd", true),
       fail("remote range at offset 8 returned 5 bytes, expected 4")},
      {"expired", 1, answer(403), fail("remote URL rejected ranged GET with HTTP 403, likely expired")},
      {"400 too", 2, answer(400), fail("remote URL rejected ranged GET with HTTP 400, likely expired")},
      {"404 is final", 1, answer(404), fail("remote ranged GET failed: HTTP 404")},
      {"3xx is final", 1, answer(302), fail("remote ranged GET failed: HTTP 302")},
      {"429 retried", 1, answer(429), retry(1)},
      {"5xx retried", 2, answer(500), retry(2)},
      {"5xx on the last attempt", 3, answer(503), fail("remote ranged GET failed: HTTP 503")},
      {"send failure retried", 2, dropped, retry(2)},
      {"send failure on the last attempt handed back", 3, dropped, done},
  };
  for (const Case& c : cases) {
    auto decision = remote_read_decision(url, slice, c.attempt, c.answer);
    // Equality covers the kind of decision together with its delay or error text, so a retry with
    // the wrong delay fails too.
    EXPECT_TRUE(decision == c.expected)
        << c.name << ": "
        << (decision.is_fail()    ? decision.error().to_string()
            : decision.is_retry() ? decision.delay().to_string()
                                  : "done");
  }
}

class RemoteReadTest : public UploadContentTest {
 protected:
  // The size is what the caller claims; the server is not asked for it. Each call makes a
  // transport of its own.
  UploadContent remote(std::uint64_t size) { return UploadContent::remote(server.url("/obj?sig=s"), HttpTransport(), size); }
  FakeHttpServer server;
};

TEST_F(RemoteReadTest, SendsOneInclusiveRangeAndChecksTheLength) {
  server.script(R"([{"method": "GET", "path": "/obj", "responses": [{"status": 206, "body": "klmno"}]}])");
  auto got = read(remote(100), {10, 5});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(text(*got), "klmno");
  const auto log = server.log();
  ASSERT_EQ(log.requests.size(), 1u);
  // The end of an HTTP byte range is inclusive: offset 10 and length 5 give 10 + 5 - 1 = 14.
  EXPECT_EQ(log.requests[0].header_values("range"), std::vector<std::string>{"bytes=10-14"});
  // The signed URL carries its own permission, so no credentials are sent along.
  EXPECT_TRUE(log.requests[0].header_values("authorization").empty());

  server.script(R"([{"method": "GET", "path": "/obj", "responses": [{"status": 200, "body": "a"}]}])");
  // A single byte gives the same number twice. The 200 is accepted like a 206, since the body has
  // the length asked for.
  ASSERT_TRUE(read(remote(1), {0, 1}));
  EXPECT_EQ(server.log().requests[0].header_values("range"), std::vector<std::string>{"bytes=0-0"});
}

TEST_F(RemoteReadTest, BoundsAreCheckedBeforeAnyRequest) {
  const UploadContent content = remote(10);
  // An empty slice is answered at once, even at an offset far beyond the 10 bytes.
  EXPECT_EQ(text(*read(content, {kMax, 0})), "");
  // A sum that wraps has its own text here, unlike inline content, and is caught before the
  // comparison with the size, which would otherwise see the small number 1.
  auto overflow = read(content, {kMax, 2});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), VolumeClientError::transport("remote range overflows u64"));
  auto past = read(content, {5, 6});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), VolumeClientError::transport("remote read_chunk out of range: 5+6 > 10"));
  // None of the three reads reached the server, not even the one that succeeded.
  EXPECT_TRUE(server.log().requests.empty());
}

TEST_F(RemoteReadTest, RetriesOnlyTransportFailures429And5xx) {
  struct Case {
    std::string name;
    std::string responses;
    std::size_t requests;
    std::string error;  // empty: success
  };
  // The last scripted answer repeats, so a single 503 serves all three attempts. A body of the
  // wrong length is final: asking again would not make the server honour the range.
  const Case cases[] = {
      {"503 three times", R"([{"status": 503}])", 3, "remote ranged GET failed: HTTP 503"},
      {"503 then success", R"([{"status": 503}, {"status": 206, "body": "abcd"}])", 2, ""},
      {"429 then success", R"([{"status": 429}, {"status": 206, "body": "abcd"}])", 2, ""},
      {"403 at once", R"([{"status": 403}])", 1, "remote URL rejected ranged GET with HTTP 403, likely expired"},
      {"401 at once", R"([{"status": 401}])", 1, "remote URL rejected ranged GET with HTTP 401, likely expired"},
      {"404 at once", R"([{"status": 404}])", 1, "remote ranged GET failed: HTTP 404"},
      {"402 is not a rejection", R"([{"status": 402}])", 1, "remote ranged GET failed: HTTP 402"},
      {"whole object instead of the range", R"([{"status": 200, "body": "abcdefgh"}])", 1,
       "remote range at offset 0 returned 8 bytes, expected 4"},
      {"drops then 500", R"([{"drop": true}, {"drop": true}, {"status": 500}])", 3,
       "remote ranged GET failed: HTTP 500"},
  };
  for (const Case& c : cases) {
    server.script(R"([{"method": "GET", "path": "/obj", "responses": )" + c.responses + "}]");
    const auto started = std::chrono::steady_clock::now();
    auto got = read(remote(8), {0, 4});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Counting the requests shows whether a failure was final or retried, which the error text
    // alone cannot tell.
    EXPECT_EQ(server.log().requests.size(), c.requests) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(text(*got), "abcd");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), VolumeClientError::transport(c.error)) << c.name;
    }
    // Three requests mean two waits, of at least 100 and 200 ms, so the whole read takes 300 ms or
    // more.
    if (c.requests == 3) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(300)) << c.name;
    }
  }
}

TEST_F(RemoteReadTest, LastTransportFailureIsReported) {
  server.script(R"([{"method": "GET", "path": "/obj", "responses": [{"status": 500}, {"status": 500}, {"drop": true}]}])");
  auto got = read(remote(8), {0, 4});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_transport());
  // The caller gets the failure of the third attempt, not the status that the first two came back
  // with.
  EXPECT_NE(got.error().message(), "remote ranged GET failed: HTTP 500");
  // The third attempt goes out on the connection the 500s came back on, and
  // is not sent again when it is lost there.
  EXPECT_EQ(server.log().requests.size(), 3u);
}

}  // namespace
}  // namespace zorbe::volume
