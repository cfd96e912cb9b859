// Large response buffers handed back by their last owner, kept for the
// next large response. Fresh memory costs a page fault per page on first
// write, which on fast links takes as long as the copy itself; recycled
// buffers are already mapped. Bounded, so an idle client keeps at most
// kMaxPooledBytes.
//
// Thread-safety: take and give may be called from any thread.

#ifndef ZORBE_PLATFORM_HTTP_SRC_BUFFER_POOL_H_
#define ZORBE_PLATFORM_HTTP_SRC_BUFFER_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "zorbe/platform/bytes.h"

namespace zorbe::platform::http_detail {

class BufferPool {
 public:
  static constexpr std::size_t kMinPooled = 256 * 1024;
  static constexpr std::size_t kMaxPooledBytes = 64 * 1024 * 1024;

  // A cleared buffer with at least `want` bytes of capacity, or an empty one.
  Bytes take(std::size_t want);
  // Keeps `buffer` when it is large enough and the pool has room.
  void give(Bytes&& buffer);

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
  std::size_t pooled_bytes_ = 0;
};

// The shared body of a response; its buffer goes back to `pool` when the
// last reference is dropped.
SharedBytes share_pooled(Bytes&& body, const std::shared_ptr<BufferPool>& pool);

}  // namespace zorbe::platform::http_detail

#endif  // ZORBE_PLATFORM_HTTP_SRC_BUFFER_POOL_H_
