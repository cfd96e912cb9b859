#include "zorbe/platform/bytes.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Transfer buffers are filled on one thread and let go on another. Once
// glibc has seen a large block freed it serves the next ones from the
// allocating thread's arena, where freed memory stays after malloc_trim;
// large Bytes must never land there, and must go back to the kernel when
// the last one is freed.
TEST(BytesTest, LargeBuffersFilledOnManyThreadsStayOutOfMallocArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  GTEST_SKIP() << "needs glibc's own allocator";
#endif
  constexpr std::size_t kBuffer = 4 * 1024 * 1024;
  constexpr int kThreads = 8;
  const std::size_t live_before = mapped_buffer_stats().live_bytes;
  const auto arena_before = static_cast<long long>(mallinfo2().arena);
  long long arena_grew = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<Bytes> filled(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&filled, i] { filled[i].assign(kBuffer, static_cast<std::uint8_t>(i)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mapped_buffer_stats().live_bytes - live_before, kThreads * kBuffer);
    arena_grew = std::max(arena_grew, static_cast<long long>(mallinfo2().arena) - arena_before);
    std::thread([done = std::move(filled)]() mutable { done.clear(); }).join();
  }
  EXPECT_LT(arena_grew, static_cast<long long>(kBuffer));
  EXPECT_EQ(mapped_buffer_stats().live_bytes, live_before);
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
  for (const std::size_t size : {std::size_t{100}, kMappedBufferBytes, 4 * kMappedBufferBytes}) {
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

}  // namespace
}  // namespace zorbe::platform
