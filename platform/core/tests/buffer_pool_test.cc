#include "zorbe/platform/buffer_pool.h"

#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

Bytes with_capacity(std::size_t capacity, std::uint8_t fill = 0) {
  Bytes out;
  out.reserve(capacity);
  out.assign(capacity / 2, fill);
  return out;
}

// take() hands out the smallest buffer with room, exactly as it was given
// back (size and contents), so a read of the same length need not clear it.
TEST(BufferPoolTest, TakeHandsOutTheSmallestBufferWithRoomAsItWas) {
  auto pool = std::make_shared<BufferPool>(1 << 20);
  pool->give(with_capacity(4096, 4));
  pool->give(with_capacity(1024, 1));
  pool->give(with_capacity(2048, 2));
  EXPECT_EQ(pool->kept_bytes(), 4096u + 1024 + 2048);

  Bytes got = pool->take(1500);
  EXPECT_EQ(got.capacity(), 2048u);
  EXPECT_EQ(got, Bytes(1024, 2));
  EXPECT_TRUE(pool->take(5000).capacity() == 0);  // nothing has room
  EXPECT_EQ(pool->take(0).capacity(), 1024u);
  EXPECT_EQ(pool->kept_bytes(), 4096u);
}

// The bound is in bytes of capacity: a buffer given to a full pool pushes
// out the ones kept longest; buffers below the minimum or above the bound
// are not kept at all.
TEST(BufferPoolTest, BoundedByBytesPushingOutTheOldest) {
  auto pool = std::make_shared<BufferPool>(10000, 1000);
  pool->give(with_capacity(4000, 1));
  pool->give(with_capacity(4000, 2));
  pool->give(with_capacity(999));    // below the minimum
  pool->give(with_capacity(10001));  // above the bound
  EXPECT_EQ(pool->kept_bytes(), 8000u);
  pool->give(with_capacity(3000, 3));  // the first 4000 make room
  EXPECT_EQ(pool->kept_bytes(), 7000u);
  EXPECT_EQ(pool->take(3500).front(), 2);
  EXPECT_EQ(pool->take(0).front(), 3);
  EXPECT_EQ(pool->kept_bytes(), 0u);

  EXPECT_EQ(BufferPool::room_for(3, 4096), 12288u);
  EXPECT_EQ(BufferPool::room_for(std::uint64_t{1} << 40, std::uint64_t{1} << 30), std::numeric_limits<std::size_t>::max());
}

// A shared buffer comes back when its last owner lets go, on whatever
// thread that is, and keeps the pool alive until then.
TEST(BufferPoolTest, SharedBuffersComeBackFromAnyThread) {
  auto pool = std::make_shared<BufferPool>(1 << 20);
  std::weak_ptr<BufferPool> alive = pool;
  SharedBytes shared = pool->share(with_capacity(8192, 7));
  const std::uint8_t* memory = shared->data();
  SharedBytes copy = shared;
  shared.reset();
  EXPECT_EQ(pool->kept_bytes(), 0u);  // one owner left
  std::thread([last = std::move(copy)]() mutable { last.reset(); }).join();
  Bytes back = pool->take(8192);
  EXPECT_EQ(back.data(), memory);
  EXPECT_EQ(back, Bytes(4096, 7));

  shared = pool->share(std::move(back));
  pool.reset();
  EXPECT_FALSE(alive.expired());
  shared.reset();
  EXPECT_TRUE(alive.expired());
}

// A pool told to stop keeping frees what it holds and every buffer handed
// back, shared or given, until it keeps again.
TEST(BufferPoolTest, APoolThatStopsKeepingHoldsNothing) {
  auto pool = std::make_shared<BufferPool>(1 << 20);
  pool->give(with_capacity(4096));
  SharedBytes out = pool->share(with_capacity(8192));
  pool->set_keeping(false);
  EXPECT_EQ(pool->kept_bytes(), 0u);
  out.reset();
  pool->give(with_capacity(4096));
  EXPECT_EQ(pool->kept_bytes(), 0u);
  EXPECT_EQ(pool->take(1).capacity(), 0u);

  pool->set_keeping(true);
  pool->give(with_capacity(4096));
  EXPECT_EQ(pool->kept_bytes(), 4096u);
}

}  // namespace
}  // namespace zorbe::platform
