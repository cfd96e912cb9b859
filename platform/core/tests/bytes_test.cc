#include "zorbe/platform/bytes.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

// A caller's large temporary: freeing a mapped block raises glibc's mapping
// threshold to the block's size (up to 32 MiB), for every thread of the
// process, and its trim threshold to twice that.
void raise_malloc_thresholds() {
  void* block = std::malloc(32 * 1024 * 1024 - 64 * 1024);
  asm volatile("" : : "g"(block) : "memory");  // the pair is not optimised away
  std::free(block);
}

// Transfer buffers are filled on threads that come and go and let go on
// another. Through malloc they would land in the arenas of the threads that
// filled them, where freed memory stays after malloc_trim once glibc has
// raised its thresholds; no buffer of kPagedBufferBytes and more may land
// there, and all go back to the kernel when the last is freed.
TEST(BytesTest, BuffersFilledOnManyThreadsStayOutOfMallocArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs glibc's own allocator";
#endif
  raise_malloc_thresholds();
  constexpr int kThreads = 8;
  // Each thread holds 1 MiB or more, which would grow its arena past what
  // a fresh one starts with.
  for (const std::size_t size : {kPagedBufferBytes, std::size_t{200 * 1024}, std::size_t{4 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::size_t per_thread = std::max<std::size_t>(1, 1024 * 1024 / size);
    const std::size_t mapped_before = mapped_buffer_stats().live_bytes;
    const std::size_t paged_before = paged_buffer_stats().live_bytes;
    const auto arena_before = static_cast<long long>(mallinfo2().arena);
    long long arena_grew = 0;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::vector<Bytes>> filled(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&filled, i, size, per_thread] {
          for (std::size_t n = 0; n < per_thread; ++n) filled[i].emplace_back(size, static_cast<std::uint8_t>(i));
        });
      }
      for (auto& t : threads) t.join();
      const std::size_t held = mapped_buffer_stats().live_bytes - mapped_before + paged_buffer_stats().live_bytes -
                               paged_before;
      EXPECT_GE(held, kThreads * per_thread * size);
      arena_grew = std::max(arena_grew, static_cast<long long>(mallinfo2().arena) - arena_before);
      std::thread([done = std::move(filled)]() mutable { done.clear(); }).join();
    }
    // Fresh threads' arenas start with a little room of their own.
    EXPECT_LT(arena_grew, 2 * 1024 * 1024);
    EXPECT_EQ(mapped_buffer_stats().live_bytes, mapped_before);
    EXPECT_EQ(paged_buffer_stats().live_bytes, paged_before);
  }
}

// Between blocking calls the page cache keeps nothing: a freed buffer goes
// back to the kernel at once. During one it keeps freed buffers for the
// next ones of nearby sizes, never more than kMaxCachedPageBytes, and lets
// all go when the last call ends.
TEST(BytesTest, ThePageCacheKeepsFreedBuffersOnlyWhileACallIsUnderWay) {
  if (!kMapLargeBuffers) GTEST_SKIP() << "buffers are not mapped here";
  // 25 pages take the pages of 28, as do 26 and 28.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t kSize = 25 * page;
  const PagedBufferStats before = paged_buffer_stats();
  { Bytes idle(kSize); }
  EXPECT_EQ(paged_buffer_stats().cached_bytes, before.cached_bytes);
  {
    PageCacheUse call;
    { Bytes first(kSize); }
    EXPECT_GT(paged_buffer_stats().cached_bytes, before.cached_bytes);
    const std::uint64_t maps = paged_buffer_stats().maps;
    for (const std::size_t size : {kSize, 26 * page, 28 * page - 1}) {
      Bytes again(size);
      EXPECT_EQ(paged_buffer_stats().maps, maps) << size << " was mapped afresh";
    }
    {
      PageCacheUse nested;
      std::vector<Bytes> many(2 * kMaxCachedPageBytes / (200 * 1024));
      for (Bytes& b : many) b = Bytes(200 * 1024);
    }
    EXPECT_LE(paged_buffer_stats().cached_bytes, kMaxCachedPageBytes);
    EXPECT_GT(paged_buffer_stats().cached_bytes, kMaxCachedPageBytes / 2) << "the nested call's end let go of them";
  }
  EXPECT_EQ(paged_buffer_stats().cached_bytes, before.cached_bytes);
  EXPECT_EQ(paged_buffer_stats().live_bytes, before.live_bytes);
}

// The VmFlags line of the mapping that holds `address`, from
// /proc/self/smaps; empty when none does.
std::string vm_flags_of(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    // Each mapping opens with "start-end perms ..."; its fields follow.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

// A fresh transfer buffer is written right away; page by page that costs
// more than the copy. Buffers of a huge page and more ask for huge pages
// ("hg"); smaller ones would not fill one and do not.
TEST(BytesTest, BuffersOfAHugePageAndMoreAskForHugePages) {
  if (!kMapLargeBuffers || !std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    GTEST_SKIP() << "needs mapped buffers and transparent huge pages";
  }
  struct Case {
    std::size_t size;
    bool huge;
  };
  for (const Case& c : {Case{4 * 1024 * 1024, true}, Case{2 * 1024 * 1024, true},
                        Case{2 * 1024 * 1024 - 4096, false}, Case{kMappedBufferBytes, false}}) {
    Bytes buffer(c.size);
    const std::string flags = vm_flags_of(buffer.data());
    ASSERT_FALSE(flags.empty()) << c.size;
    std::istringstream words(flags);
    const bool huge = std::find(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>(),
                                "hg") != std::istream_iterator<std::string>();
    EXPECT_EQ(huge, c.huge) << c.size << ": " << flags;
  }
}

TEST(BytesTest, SmallAndLargeBuffersCopyAndGrowAlike) {
  Bytes small(100, 1);
  Bytes large(kMappedBufferBytes, 2);
  Bytes grown = small;
  grown.insert(grown.end(), large.begin(), large.end());
  ASSERT_EQ(grown.size(), 100 + kMappedBufferBytes);
  EXPECT_EQ(grown.front(), 1);
  EXPECT_EQ(grown.back(), 2);
  grown.resize(10);
  grown.shrink_to_fit();
  EXPECT_EQ(grown, Bytes(10, 1));
}

// The block copies land every byte where the vector's own range copies
// would, on heap and mapped buffers, and appended past what was there.
TEST(BytesTest, BlockCopiesMatchElementCopies) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kMappedBufferBytes - 1, kMappedBufferBytes,
                          3 * kMappedBufferBytes + 5}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> source(len);
    for (std::size_t i = 0; i < len; ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(bytes_of(source), Bytes(source.begin(), source.end()));

    Bytes appended(10, 9);
    append_bytes(appended, source);
    Bytes expected(10, 9);
    expected.insert(expected.end(), source.begin(), source.end());
    EXPECT_EQ(appended, expected);
  }
  EXPECT_EQ(*share_bytes(std::string_view("abc")), Bytes({'a', 'b', 'c'}));
}

// Pages of `bytes` the process has faulted in.
std::size_t resident_pages(const Bytes& bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  std::vector<unsigned char> flags((end - first + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(first), end - first, flags.data()) != 0) return flags.size();
  return static_cast<std::size_t>(std::ranges::count_if(flags, [](unsigned char f) { return (f & 1) != 0; }));
}

TEST(BytesTest, ZeroedBytesLeavesFreshMappingsUnwritten) {
  struct Case {
    std::size_t size;
    bool mapped;  // comes straight from the kernel, so nothing is written
  };
  const Case cases[] = {
      {0, false},
      {1, false},
      {kMappedBufferBytes - 1, false},
      {kMappedBufferBytes, kMapLargeBuffers},
      {8 * 1024 * 1024 + 3, kMapLargeBuffers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::uint64_t maps_before = mapped_buffer_stats().maps;
    Bytes bytes = zeroed_bytes(c.size);
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes.capacity(), c.size);
    EXPECT_EQ(mapped_buffer_stats().maps - maps_before, c.mapped ? 1u : 0u);
    if (c.mapped) {
      EXPECT_EQ(resident_pages(bytes), 0u);
    }
    EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; }));
  }
}

// Growing into capacity that held bytes must zero it, whichever way the
// buffer was made: only a fresh mapping is known to be zero.
TEST(BytesTest, GrowingIntoReusedCapacityZeroesIt) {
  for (const std::size_t size : {std::size_t{100}, kPagedBufferBytes, kMappedBufferBytes, 4 * kMappedBufferBytes}) {
    SCOPED_TRACE(size);
    for (Bytes bytes : {zeroed_bytes(size), Bytes(size)}) {
      std::ranges::fill(bytes, 0xAA);
      bytes.resize(size / 2);
      bytes.resize(size);
      EXPECT_EQ(bytes.capacity(), size);
      EXPECT_TRUE(std::ranges::all_of(bytes.begin() + size / 2, bytes.end(), [](std::uint8_t b) { return b == 0; }));
      bytes.clear();
      bytes.resize(size);
      EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; }));
    }
  }
}

// Pages the cache hands out again held another buffer's bytes: a buffer
// made on them starts zeroed all the same, whichever way it is made.
TEST(BytesTest, BuffersOnReusedPagesStartZeroed) {
  if (!kMapLargeBuffers) GTEST_SKIP() << "buffers are not mapped here";
  constexpr std::size_t kSize = 100 * 1024;
  PageCacheUse call;
  { Bytes dirty(kSize, 0xAA); }
  const std::uint64_t maps = paged_buffer_stats().maps;
  {
    Bytes made(kSize);
    EXPECT_TRUE(std::ranges::all_of(made, [](std::uint8_t b) { return b == 0; }));
    std::ranges::fill(made, 0xAA);
  }
  {
    Bytes zeroed = zeroed_bytes(kSize);
    EXPECT_TRUE(std::ranges::all_of(zeroed, [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(paged_buffer_stats().maps, maps) << "the pages were not reused";
}

}  // namespace
}  // namespace zorbe::platform
