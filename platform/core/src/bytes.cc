#include "zorbe/platform/bytes.h"

#include <sys/mman.h>

#include <atomic>

namespace zorbe::platform {
namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::uint64_t> maps{0};

}  // namespace

namespace detail {

void* map_buffer(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only advice: where huge pages are off or unsupported nothing changes.
  if (bytes >= kHugePageBytes) madvise(p, bytes, MADV_HUGEPAGE);
  live_bytes.fetch_add(bytes, std::memory_order_relaxed);
  maps.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void unmap_buffer(void* p, std::size_t bytes) noexcept {
  munmap(p, bytes);
  live_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace detail

MappedBufferStats mapped_buffer_stats() {
  return {live_bytes.load(std::memory_order_relaxed), maps.load(std::memory_order_relaxed)};
}

}  // namespace zorbe::platform
