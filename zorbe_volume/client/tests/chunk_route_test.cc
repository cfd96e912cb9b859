// The chunk route: slices and windows, concurrency bounds, the whole-file
// hash in file order whatever order windows finish in, failure behaviour,
// and the UploadedFile of one file. Whole-file hashes come from Python's
// blake3 package.
#include <gtest/gtest.h>

#include <format>
#include <mutex>
#include <string>

#include "async_fixture.h"
#include "content_fakes.h"
#include "zorbe/testing/temp_dir.h"
#include "content/chunk_route.h"
#include "content/upload_content.h"

namespace zorbe::volume {
namespace {

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

class ChunkRouteTest : public AsyncFixture {
 protected:
  VolumeResult<FilePlan> plan(const MemorySource& source, std::uint64_t size, std::uint64_t chunk_size,
                              std::uint64_t c) {
    return run(plan_file(source, size, PlanSettings{chunk_size, c}, sink));
  }
  RecordingSink sink;
};

TEST_F(ChunkRouteTest, EmptyFileNeedsNoReadAndNoObject) {
  MemorySource source("");
  auto got = plan(source, 0, 4, 4);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<PlannedEmpty>(got->content));
  EXPECT_TRUE(got->refs.empty());
  EXPECT_TRUE(source.reads.empty());
  EXPECT_TRUE(sink.calls.empty());
}

TEST_F(ChunkRouteTest, TenBytesInChunksOfFourOneAtATime) {
  MemorySource source("0123456789");
  auto got = plan(source, 10, 4, 1);
  ASSERT_TRUE(got) << got.error().to_string();
  const auto& chunked = std::get<PlannedChunked>(got->content);
  EXPECT_EQ(chunked.hash, "53b63a6fc8605d0c0ce559317a00177d72adb24d669235e4c914f443a8831ca1");
  EXPECT_EQ(chunked.size, 10u);
  ASSERT_EQ(chunked.chunks.size(), 3u);
  const Slice want[] = {{0, 4}, {4, 4}, {8, 2}};
  const char* bytes[] = {"0123", "4567", "89"};
  ASSERT_EQ(sink.calls.size(), 3u);
  EXPECT_EQ(sink.gauge.peak, 1);
  for (int i = 0; i < 3; ++i) {
    const std::string hash = bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes[i]), std::strlen(bytes[i])));
    EXPECT_EQ(chunked.chunks[i], (PlannedChunk{content_object_key(hash), hash, want[i].offset, want[i].len}));
    EXPECT_EQ(got->refs[i], (UploadedRef{content_object_key(hash), hash, want[i].len, false}));
    ASSERT_EQ(sink.calls[i].size(), 1u);
    EXPECT_FALSE(sink.calls[i][0].is_pack);
    EXPECT_EQ(platform::as_text(*sink.calls[i][0].data), bytes[i]);
  }
}

TEST_F(ChunkRouteTest, WindowsAndConcurrencyFollowTheChunkShare) {
  struct Case {
    std::uint64_t c;
    std::size_t per_call;  // chunks per put_objects call
    int windows_at_once;
    int reads_at_most;
  };
  for (Case k : {Case{0, 1, 1, 1}, Case{1, 1, 1, 1}, Case{2, 1, 2, 2}, Case{3, 1, 2, 3}, Case{4, 2, 2, 4},
                 Case{5, 2, 2, 5}, Case{64, 32, 2, 64}}) {
    const std::string bytes = pattern(200);
    MemorySource source(bytes);
    source.delay_ms = [](Slice) { return 5; };
    RecordingSink local_sink;
    local_sink.delay_ms = [](std::size_t, const auto&) { return 20; };
    auto got = run(plan_file(source, 200, PlanSettings{2, k.c}, local_sink));
    ASSERT_TRUE(got) << k.c;
    EXPECT_EQ(local_sink.calls.front().size(), k.per_call) << k.c;
    EXPECT_EQ(local_sink.gauge.peak, k.windows_at_once) << k.c;
    EXPECT_LE(source.gauge.peak, k.reads_at_most) << k.c;
    EXPECT_EQ(std::get<PlannedChunked>(got->content).chunks.size(), 100u) << k.c;
  }
}

TEST_F(ChunkRouteTest, WholeFileHashTakesWindowsInFileOrder) {
  // 4 KiB of pattern, 1 KiB chunks, one chunk per window, the first window
  // slowest: the second is stored first but hashed second.
  const std::string bytes = pattern(4096);
  MemorySource source(bytes);
  source.delay_ms = [](Slice s) { return s.offset == 0 ? 80 : 1; };
  auto got = plan(source, 4096, 1024, 2);
  ASSERT_TRUE(got);
  ASSERT_EQ(sink.calls.size(), 4u);
  EXPECT_EQ(platform::as_text(*sink.calls[0][0].data), bytes.substr(1024, 1024));
  const auto& chunked = std::get<PlannedChunked>(got->content);
  EXPECT_EQ(chunked.hash, bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  for (std::size_t i = 0; i < chunked.chunks.size(); ++i) EXPECT_EQ(chunked.chunks[i].offset, i * 1024);
}

TEST_F(ChunkRouteTest, RepeatedChunksAreAllListedWhateverTheSinkHeld) {
  MemorySource source(std::string(12, 'z'));
  sink.already_exists = true;
  sink.landed_prefix = "landed/";
  auto got = plan(source, 12, 4, 4);
  ASSERT_TRUE(got);
  const auto& chunked = std::get<PlannedChunked>(got->content);
  ASSERT_EQ(chunked.chunks.size(), 3u);
  ASSERT_EQ(got->refs.size(), 3u);
  std::size_t sent = 0;
  for (const auto& call : sink.calls) sent += call.size();
  EXPECT_EQ(sent, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunked.chunks[i].hash, chunked.chunks[0].hash);
    // The chunk list names the key the service answered, the reference the
    // planned key.
    EXPECT_EQ(chunked.chunks[i].key, "landed/" + got->refs[i].object_key);
    EXPECT_EQ(got->refs[i].object_key, content_object_key(got->refs[i].hash));
  }
}

// Chunks are read through ByteSource::read_into, which a source may serve
// its own way (a local file reads and hashes in one job), whatever type it
// is.
TEST_F(ChunkRouteTest, ReadsGoThroughReadInto) {
  const std::string bytes = pattern(100);
  OwnWaySource source(bytes);
  auto got = run(plan_file(source, 100, PlanSettings{10, 4}, sink));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(source.calls, 10);
  const auto& chunked = std::get<PlannedChunked>(got->content);
  EXPECT_EQ(chunked.hash, bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  // Each chunk is named by the hash the source gave with its bytes. (Which
  // window reaches the sink first is not fixed.)
  for (const auto& chunk : chunked.chunks) {
    const std::string_view part = std::string_view(bytes).substr(chunk.offset, chunk.len);
    EXPECT_EQ(chunk.hash, bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
  }
}

// The whole-file hash is the hash of the file's bytes whether it is joined
// from the chunks' parts of the hash tree (chunk lengths that are whole
// BLAKE3 chunks, powers of two or not) or fed in order (other lengths),
// for files of many chunks and windows whose reads finish out of order, and
// whichever way the source reads: from memory, from a local file in one
// job, or its own way without a part of the tree.
TEST_F(ChunkRouteTest, WholeFileHashIsThatOfTheBytesForEveryChunkLength) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  enum class From { kMemory, kLocalFile, kOwnWay };
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
    std::uint64_t c;
    From from;
  };
  const Case cases[] = {
      {3 * 4 * kMiB + 5, 4 * kMiB, 4, From::kMemory},
      {3 * 4 * kMiB + 5, 4 * kMiB, 4, From::kLocalFile},
      {4 * kMiB + 1024, 4 * kMiB, 64, From::kLocalFile},
      {8 * kMiB, 4 * kMiB, 1, From::kMemory},
      {8 * kMiB - 1, 2 * kMiB, 3, From::kOwnWay},
      {40 * 1024 + 77, 3 * 1024, 4, From::kMemory},  // parts of uneven runs
      {40 * 1024 + 77, 3 * 1024, 4, From::kLocalFile},
      {10 * 1024 + 1, 1024, 5, From::kMemory},
      {2 * kMiB + 3, kMiB + 1, 4, From::kMemory},  // fed in order
      {2 * kMiB + 3, kMiB + 1, 4, From::kLocalFile},
  };
  testing::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::format("size {} chunk size {} c {} from {}", k.size, k.chunk_size, k.c, static_cast<int>(k.from)));
    const std::string bytes = pattern(static_cast<std::size_t>(k.size));
    MemorySource memory(bytes);
    // Later chunks first.
    memory.delay_ms = [&k](Slice s) { return 8 - 8 * s.offset / k.size; };
    OwnWaySource own_way(bytes);
    own_way.with_tree = false;
    const UploadSource local(*UploadContent::local_path_blocking(dir.write("f", bytes)));
    const ByteSource* sources[] = {&memory, &local, &own_way};
    const ByteSource& source = *sources[static_cast<int>(k.from)];
    RecordingSink local_sink;
    local_sink.keep_data = false;
    auto got = run(plan_file(source, k.size, PlanSettings{k.chunk_size, k.c}, local_sink));
    ASSERT_TRUE(got) << got.error().to_string();
    const auto& chunked = std::get<PlannedChunked>(got->content);
    EXPECT_EQ(chunked.hash, bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    ASSERT_EQ(chunked.chunks.size(), (k.size + k.chunk_size - 1) / k.chunk_size);
    for (const auto& chunk : chunked.chunks) {
      const std::string_view part = std::string_view(bytes).substr(chunk.offset, chunk.len);
      EXPECT_EQ(chunk.hash, bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
    }
  }
}

// A large local file is read into little more than one window of buffers,
// however many windows it has: the next window's reads wait for the
// buffers the earlier window's uploads give back rather than mapping their
// own. Bytes a sink still holds are never read into again: the bodies it
// keeps (some of every window, as a retry or a slow exchange would) still
// hash to their keys after the later windows ran, and the upload goes on
// without them.
TEST_F(ChunkRouteTest, ALargeFileFillsAWindowAndAQuarterOfBuffers) {
  if (!platform::kMapLargeBuffers) GTEST_SKIP() << "large buffers are not mapped here";
  constexpr std::uint64_t kChunk = platform::kMappedBufferBytes;
  constexpr std::uint64_t kWindow = 32;  // chunks per window for 64 chunks at once
  testing::TempDir dir;
  const std::string bytes = pattern(static_cast<std::size_t>(4 * kWindow * kChunk + 5));
  const UploadSource source(*UploadContent::local_path_blocking(dir.write("f", bytes)));
  for (std::size_t hold_every : {0, 5}) {
    SCOPED_TRACE(std::format("holding every {}th body", hold_every));
    RecordingSink local_sink;
    local_sink.keep_data = false;
    local_sink.delay_ms = [](std::size_t, const auto&) { return 30; };
    std::vector<PlannedObject> held;
    std::mutex held_mutex;
    std::size_t seen = 0;
    local_sink.on_call = [&](const std::vector<PlannedObject>& objects) {
      std::lock_guard lock(held_mutex);
      for (const PlannedObject& o : objects) {
        if (hold_every != 0 && seen++ % hold_every == 0) held.push_back(o);
      }
    };
    const std::uint64_t maps_before = platform::mapped_buffer_stats().maps;
    auto got = run(plan_file(source, bytes.size(), PlanSettings{kChunk, 64}, local_sink));
    const std::uint64_t maps = platform::mapped_buffer_stats().maps - maps_before;
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(std::get<PlannedChunked>(got->content).hash,
              bytes_hash_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    EXPECT_LE(maps, kWindow + kWindow / 4 + held.size());
    for (const PlannedObject& o : held) EXPECT_EQ(bytes_hash_hex(*o.data), o.hash) << o.key;
  }
}

TEST_F(ChunkRouteTest, OneByteChunksForChunkSizeZero) {
  MemorySource source("abc");
  auto got = plan(source, 3, 0, 64);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<PlannedChunked>(got->content).chunks.size(), 3u);
}

TEST_F(ChunkRouteTest, AReadFailureEndsTheFileAndKeepsEarlierWindowsStored) {
  // Five windows of one chunk, at most one window under way.
  MemorySource source(pattern(50));
  source.fail_at = 20;
  auto got = plan(source, 50, 10, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), VolumeClientError::transport("read failed at 20"));
  EXPECT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.gauge.now, 0);
  EXPECT_EQ(source.gauge.now, 0);
}

TEST_F(ChunkRouteTest, ASinkFailureStopsTheOtherWindow) {
  // The first window's store fails quickly while the second's hangs.
  MemorySource source(pattern(40));
  auto first_window = [](const std::vector<PlannedObject>& objects) {
    return platform::as_text(*objects[0].data) == pattern(10);
  };
  sink.fail_when = first_window;
  sink.delay_ms = [&](std::size_t, const auto& objects) { return first_window(objects) ? 10 : 2000; };
  const auto started = std::chrono::steady_clock::now();
  auto got = plan(source, 40, 10, 2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("put failed on call ")) << got.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(sink.gauge.now, 0);
}

TEST_F(ChunkRouteTest, UploadOneFileBuildsTheCommitRecord) {
  UploadFile file{"dir/f.bin", UploadContent::inline_bytes(platform::share_bytes(std::string_view("0123456789"))),
                  std::nullopt};
  UploadConfig config;
  config.chunk_size = 4;
  config.chunk_concurrency = 2;
  auto got = run(upload_one_file(file, 10, config, sink));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->path, "dir/f.bin");
  EXPECT_FALSE(got->metadata);  // inline content has none
  ASSERT_EQ(got->refs.size(), 3u);
  for (const auto& ref : got->refs) EXPECT_EQ(ref.kind(), 1);
  EXPECT_EQ(got->refs[2].content_size(), 2u);
  ASSERT_TRUE(got->content.has_chunked());
  EXPECT_EQ(got->content.chunked().size(), 10u);
  EXPECT_EQ(got->content.chunked().hash(), "53b63a6fc8605d0c0ce559317a00177d72adb24d669235e4c914f443a8831ca1");

  FileMetadata given;
  given.set_mode(0640);
  file.metadata = given;
  auto empty = run(upload_one_file(UploadFile{"e", UploadContent::inline_bytes(nullptr), given}, 0, config, sink));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->content.has_empty());
  EXPECT_TRUE(empty->refs.empty());
  EXPECT_EQ(empty->metadata->mode(), 0640u);
}

}  // namespace
}  // namespace zorbe::volume
