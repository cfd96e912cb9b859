// Large transfer buffers (response bodies, file reads, data packs) handed
// back by their last owner and filled again by a later transfer.
//
// Why: fresh memory costs a page fault per page on its first write, which on
// fast links and warm page caches takes as long as the copy itself; and
// memory freed on one thread and allocated again on another lands in
// different malloc arenas, so buffers allocated afresh for every chunk or
// pack leave the freed ones lying there and the process grows far past what
// is live. A pool keeps the same mapped memory in use instead, whichever
// thread gives it back.
//
// Bounded by bytes: at most `max_bytes` of capacity waits in the pool, and a
// buffer with less than `min_capacity` is not kept at all. A buffer given
// back to a full pool pushes out the ones kept longest, so the pool follows
// a workload whose sizes change. take(want) hands out the smallest kept
// buffer with room for `want` bytes exactly as it was given back: size and
// contents unchanged, so that a read of the same length resizes it without
// clearing. Callers that append clear it first.
//
// A pool can be told to stop keeping (set_keeping(false)): it frees what it
// holds and every buffer given back until it keeps again, so that an idle
// owner holds no transfer memory.
//
// Hold a pool by shared pointer: every buffer it shares out keeps it alive
// until that buffer has come back.
//
// Thread-safety: every member may be called from any thread.

#ifndef ZORBE_PLATFORM_BUFFER_POOL_H_
#define ZORBE_PLATFORM_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "zorbe/platform/bytes.h"

namespace zorbe::platform {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  explicit BufferPool(std::size_t max_bytes, std::size_t min_capacity = 0)
      : max_bytes_(max_bytes), min_capacity_(min_capacity) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A bound with room for `count` buffers of `each` bytes, saturating.
  static std::size_t room_for(std::uint64_t count, std::uint64_t each);

  // The smallest kept buffer whose capacity is at least `want`, else an
  // empty one.
  Bytes take(std::size_t want);

  // Keeps `buffer` for a later take() when it is large enough and the
  // bound allows; otherwise it is freed.
  void give(Bytes&& buffer) noexcept;

  // Shares `bytes` out; they come back to this pool when the last owner
  // lets go. The pool must be held by a shared pointer.
  SharedBytes share(Bytes&& bytes);

  // Whether given-back buffers are kept; on at first. Turning it off frees
  // what is kept now.
  void set_keeping(bool keeping) noexcept;

  // Frees what is kept now; keeping goes on as it was.
  void drop_kept() noexcept;

  // The capacity kept now, in bytes.
  std::size_t kept_bytes() const;

 private:
  const std::size_t max_bytes_;
  const std::size_t min_capacity_;
  mutable std::mutex mutex_;
  std::deque<Bytes> kept_;  // oldest first
  std::size_t kept_bytes_ = 0;
  bool keeping_ = true;
};

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_BUFFER_POOL_H_
