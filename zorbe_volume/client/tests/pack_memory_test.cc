// Large allocations of the pack route. Its own binary: it counts through a
// replaced global operator new, and large byte buffers (mapped straight
// from the kernel) through their mapping count.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "async_fixture.h"
#include "content_fakes.h"
#include "content/pack_route.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> count_from{0};
std::atomic<std::size_t> large_allocations{0};

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) && n >= count_from.load(std::memory_order_relaxed)) {
    large_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the replaced delete is replaced too: a nothrow
// new left to the sanitizer's allocator would be freed here with free().
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zorbe::volume {
namespace {

class PackMemoryTest : public AsyncFixture {};

// Packs sent and let go hand their memory to later packs: the number of
// pack-sized allocations is bounded by the packs in flight, not by the
// packs made. Fresh buffers per pack (and a body growing by doubling into
// each) leave freed memory behind in the allocator of whichever thread
// sealed them, and the process grows far past what is live.
TEST_F(PackMemoryTest, PackBuffersServeLaterPacks) {
  constexpr std::uint64_t kLimit = 256 * 1024;
  constexpr std::uint64_t kSlots = 2;
  constexpr int kMembers = 400;
  std::vector<PackMemberSource> members;
  for (int i = 0; i < kMembers; ++i) {
    std::string bytes = "member " + std::to_string(i);
    bytes.resize(10 * 1024, 'x');
    members.push_back(PackMemberSource{"f" + std::to_string(i), std::make_shared<MemorySource>(bytes), bytes.size()});
  }
  RecordingSink sink;
  sink.keep_data = false;
  sink.delay_ms = [](std::size_t, const auto&) { return 1; };
  count_from = kLimit / 2;
  large_allocations = 0;
  static_assert(platform::kMappedBufferBytes >= kLimit / 2);
  const std::uint64_t maps_before = platform::mapped_buffer_stats().maps;
  counting = true;
  auto got = run(plan_pack_many(sink, std::move(members), PackSettings{kLimit, kSlots}));
  counting = false;
  large_allocations += platform::mapped_buffer_stats().maps - maps_before;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->results.size(), static_cast<std::size_t>(kMembers));
  ASSERT_GE(sink.calls.size(), 15u);
  // The builder's body, and per upload slot a body being sealed and a
  // sealed pack.
  EXPECT_LE(large_allocations.load(), 2 * kSlots + 2) << sink.calls.size() << " packs";
}

}  // namespace
}  // namespace zorbe::volume
