#include "zorbe/platform/bytes.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zorbe::platform {
namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::uint64_t> maps{0};

void* map_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// The pages a paged buffer of `bytes` takes: whole pages, rounded up to a
// class of four per doubling, so that buffers of nearby sizes (the bodies of
// files of different lengths) reuse each other's pages, at most a quarter
// more than they need.
std::size_t paged_length(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = (bytes + page - 1) / page;
  if (pages <= 4) return pages * page;
  const std::size_t step = std::bit_floor(pages) / 4;
  return (pages + step - 1) / step * step * page;
}

// The page cache: freed paged buffers by length, kept while a PageCacheUse
// lives. The lock is never held across a system call.
struct PageCache {
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void*>> kept;  // by length
  std::size_t kept_bytes = 0;
  std::size_t users = 0;
  std::atomic<std::size_t> live_bytes{0};
  std::atomic<std::uint64_t> maps{0};

  void* take(std::size_t length) {
    {
      std::lock_guard lock(mutex);
      if (auto it = kept.find(length); it != kept.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        kept_bytes -= length;
        live_bytes.fetch_add(length, std::memory_order_relaxed);
        return p;
      }
    }
    void* p = map_pages(length);
    maps.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(length, std::memory_order_relaxed);
    return p;
  }

  void give(void* p, std::size_t length) noexcept {
    live_bytes.fetch_sub(length, std::memory_order_relaxed);
    try {
      std::lock_guard lock(mutex);
      if (users > 0 && kept_bytes + length <= kMaxCachedPageBytes) {
        kept[length].push_back(p);
        kept_bytes += length;
        return;
      }
    } catch (...) {
      // Not keeping a buffer is always fine.
    }
    munmap(p, length);
  }

  void begin_use() noexcept {
    std::lock_guard lock(mutex);
    ++users;
  }

  void end_use() noexcept {
    std::unordered_map<std::size_t, std::vector<void*>> dropped;
    {
      std::lock_guard lock(mutex);
      if (--users > 0) return;
      dropped.swap(kept);
      kept_bytes = 0;
    }
    for (auto& [length, buffers] : dropped) {
      for (void* p : buffers) munmap(p, length);
    }
  }
};

// Never destroyed: buffers may be freed by static destructors of other
// translation units, or by threads still running at exit. A child made by
// fork() finds the lock free, whichever thread of the parent held it.
PageCache& page_cache() {
  static PageCache* const cache = [] {
    auto* made = new PageCache;
    pthread_atfork([] { page_cache().mutex.lock(); }, [] { page_cache().mutex.unlock(); },
                   [] { page_cache().mutex.unlock(); });
    return made;
  }();
  return *cache;
}

}  // namespace

namespace detail {

void* map_buffer(std::size_t bytes) {
  void* p = map_pages(bytes);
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

void* take_pages(std::size_t bytes) { return page_cache().take(paged_length(bytes)); }

void give_pages(void* p, std::size_t bytes) noexcept { page_cache().give(p, paged_length(bytes)); }

void begin_page_cache_use() noexcept { page_cache().begin_use(); }

void end_page_cache_use() noexcept { page_cache().end_use(); }

}  // namespace detail

MappedBufferStats mapped_buffer_stats() {
  return {live_bytes.load(std::memory_order_relaxed), maps.load(std::memory_order_relaxed)};
}

PagedBufferStats paged_buffer_stats() {
  PageCache& cache = page_cache();
  std::lock_guard lock(cache.mutex);
  return {cache.live_bytes.load(std::memory_order_relaxed), cache.kept_bytes,
          cache.maps.load(std::memory_order_relaxed)};
}

PageCacheUse::PageCacheUse() noexcept { detail::begin_page_cache_use(); }

PageCacheUse::~PageCacheUse() { detail::end_page_cache_use(); }

}  // namespace zorbe::platform
