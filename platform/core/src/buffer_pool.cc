#include "zorbe/platform/buffer_pool.h"

#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace zorbe::platform {

std::size_t BufferPool::room_for(std::uint64_t count, std::uint64_t each) {
  std::size_t out;
  if (__builtin_mul_overflow(count, each, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

Bytes BufferPool::take(std::size_t want) {
  std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity() >= want && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
  }
  if (best == kept_.end()) return Bytes();
  Bytes out = std::move(*best);
  kept_.erase(best);
  kept_bytes_ -= out.capacity();
  return out;
}

void BufferPool::give(Bytes&& buffer) noexcept {
  const std::size_t capacity = buffer.capacity();
  if (capacity == 0 || capacity < min_capacity_ || capacity > max_bytes_) return;
  // Pushed-out buffers are freed after the lock is let go.
  std::vector<Bytes> dropped;
  try {
    std::lock_guard lock(mutex_);
    if (!keeping_) return;
    while (kept_bytes_ + capacity > max_bytes_) {
      Bytes oldest = std::move(kept_.front());
      kept_.pop_front();
      kept_bytes_ -= oldest.capacity();
      dropped.push_back(std::move(oldest));
    }
    kept_.push_back(std::move(buffer));
    kept_bytes_ += capacity;
  } catch (...) {
    // Not keeping a buffer is always fine.
  }
}

SharedBytes BufferPool::share(Bytes&& bytes) {
  auto owned = std::make_unique<Bytes>(std::move(bytes));
  return SharedBytes(owned.release(), [pool = shared_from_this()](const Bytes* done) {
    std::unique_ptr<Bytes> back(const_cast<Bytes*>(done));  // allocated non-const above
    pool->give(std::move(*back));
  });
}

void BufferPool::set_keeping(bool keeping) noexcept {
  {
    std::lock_guard lock(mutex_);
    keeping_ = keeping;
  }
  if (!keeping) drop_kept();
}

void BufferPool::drop_kept() noexcept {
  try {
    std::deque<Bytes> dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    dropped.swap(kept_);
    kept_bytes_ = 0;
    return;
  } catch (const std::bad_alloc&) {
    // An empty deque takes memory too; without it the buffers are freed
    // under the lock.
  }
  std::lock_guard lock(mutex_);
  kept_.clear();
  kept_bytes_ = 0;
}

std::size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace zorbe::platform
