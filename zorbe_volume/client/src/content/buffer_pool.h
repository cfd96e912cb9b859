// Large transfer buffers (chunk reads, pack bodies, sealed packs) handed
// back by their last owner and filled again by a later read or pack.
//
// Memory freed on one thread and allocated again on another lands in
// different malloc arenas, so buffers allocated afresh for every chunk or
// pack leave the freed ones lying in the arenas: the process grows far past
// the buffers actually live. A pool keeps the same memory in use instead.
// At most `keep` buffers wait here; the pool lives until the last buffer it
// shared out is let go.
//
// Thread-safety: every member may be called from any thread.
#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_BUFFER_POOL_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_BUFFER_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "zorbe/platform/bytes.h"

namespace zorbe::volume {

class TransferBufferPool : public std::enable_shared_from_this<TransferBufferPool> {
 public:
  explicit TransferBufferPool(std::size_t keep) : keep_(keep) {}

  // A kept buffer with its memory and old contents (a read of the same
  // length then resizes without clearing), or an empty one.
  platform::Bytes take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    platform::Bytes out = std::move(free_.back());
    free_.pop_back();
    return out;
  }

  // Keeps `bytes` for a later take() when there is room.
  void give(platform::Bytes bytes) noexcept {
    if (bytes.capacity() == 0) return;
    try {
      std::lock_guard lock(mutex_);
      if (free_.size() < keep_) free_.push_back(std::move(bytes));
    } catch (...) {
      // A buffer that cannot be kept is simply freed.
    }
  }

  // Shares `bytes` out; they come back here when the last owner lets go.
  platform::SharedBytes share(platform::Bytes bytes) {
    auto owned = std::make_unique<platform::Bytes>(std::move(bytes));
    return platform::SharedBytes(owned.release(), [pool = shared_from_this()](const platform::Bytes* done) {
      std::unique_ptr<platform::Bytes> back(const_cast<platform::Bytes*>(done));
      pool->give(std::move(*back));
    });
  }

 private:
  std::mutex mutex_;
  std::vector<platform::Bytes> free_;
  const std::size_t keep_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_BUFFER_POOL_H_
