/*
 * Recycles response buffers: share_pooled wraps a body so that dropping it runs give, and a later
 * take hands out that memory again.
 */
#include "buffer_pool.h"

#include <utility>

namespace zorbe::platform::http_detail {

Bytes BufferPool::take(std::size_t want) {
  std::lock_guard lock(mutex_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->capacity() >= want) {
      Bytes out = std::move(*it);
      // Read from `out`, since the move emptied `*it`.
      pooled_bytes_ -= out.capacity();
      free_.erase(it);
      return out;
    }
  }
  return Bytes();
}

void BufferPool::give(Bytes&& buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinPooled) return;
  std::lock_guard lock(mutex_);
  // With 60 MiB pooled, 4 MiB more is kept, while 5 MiB stays with the caller.
  if (pooled_bytes_ + capacity > kMaxPooledBytes) return;
  buffer.clear();
  try {
    free_.push_back(std::move(buffer));
    pooled_bytes_ += capacity;
  } catch (...) {
    // Not pooling is always fine.
  }
}

SharedBytes share_pooled(Bytes&& body, const std::shared_ptr<BufferPool>& pool) {
  auto* raw = new Bytes(std::move(body));
  // The captured pointer keeps the pool alive as long as the body.
  return SharedBytes(raw, [pool](const Bytes* bytes) {
    Bytes* owned = const_cast<Bytes*>(bytes);  // allocated non-const above
    pool->give(std::move(*owned));
    // Also frees the memory if give declined it.
    delete owned;
  });
}

}  // namespace zorbe::platform::http_detail
