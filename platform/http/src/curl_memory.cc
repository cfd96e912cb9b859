#include "curl_memory.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "zorbe/platform/bytes.h"

namespace zorbe::platform::http_detail::curl_memory {
namespace {

// The paged blocks libcurl holds, by address, with the size each was asked
// for (which gives its pages back).
struct PagedBlocks {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> sizes;
};

// Never destroyed: libcurl may free blocks during static destruction. A
// child made by fork() finds the lock free, whichever thread of the parent
// held it.
PagedBlocks& paged_blocks() {
  static PagedBlocks* const blocks = [] {
    auto* made = new PagedBlocks;
    pthread_atfork([] { paged_blocks().mutex.lock(); }, [] { paged_blocks().mutex.unlock(); },
                   [] { paged_blocks().mutex.unlock(); });
    return made;
  }();
  return *blocks;
}

bool starts_a_page(const void* p) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return (reinterpret_cast<std::uintptr_t>(p) & (page - 1)) == 0;
}

// The size a paged block was asked for; 0 for a malloc block. Takes the
// record out when `forget`.
std::size_t paged_size(void* p, bool forget) {
  if (p == nullptr || !starts_a_page(p)) return 0;
  PagedBlocks& blocks = paged_blocks();
  std::lock_guard lock(blocks.mutex);
  auto it = blocks.sizes.find(p);
  if (it == blocks.sizes.end()) return 0;
  const std::size_t size = it->second;
  if (forget) blocks.sizes.erase(it);
  return size;
}

void* allocate_paged(std::size_t size) noexcept {
  void* p = nullptr;
  try {
    p = detail::take_pages(size);
    PagedBlocks& blocks = paged_blocks();
    std::lock_guard lock(blocks.mutex);
    blocks.sizes.emplace(p, size);
    return p;
  } catch (...) {
    // No pages, or no room to record them: malloc will do.
    if (p != nullptr) detail::give_pages(p, size);
    return std::malloc(size);
  }
}

bool paged(std::size_t size) { return kMapLargeBuffers && size >= kPagedBufferBytes; }

}  // namespace

void* allocate(std::size_t size) { return paged(size) ? allocate_paged(size) : std::malloc(size); }

void release(void* p) {
  if (const std::size_t size = paged_size(p, true)) {
    detail::give_pages(p, size);
  } else {
    std::free(p);
  }
}

void* reallocate(void* p, std::size_t size) {
  if (p == nullptr) return allocate(size);
  const std::size_t old = paged_size(p, false);
  // libcurl grows only small blocks this way (its text buffers): a malloc
  // block stays one.
  if (old == 0) return std::realloc(p, size);
  void* out = allocate(size);
  if (out == nullptr) return nullptr;
  std::memcpy(out, p, std::min(size, old));
  release(p);
  return out;
}

char* duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* out = static_cast<char*>(allocate(size));
  if (out != nullptr) std::memcpy(out, text, size);
  return out;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  if (!paged(total)) return std::calloc(count, size);
  void* out = allocate(total);
  // Pages from the cache may hold an earlier block's bytes.
  if (out != nullptr) std::memset(out, 0, total);
  return out;
}

std::size_t live_paged_blocks() {
  PagedBlocks& blocks = paged_blocks();
  std::lock_guard lock(blocks.mutex);
  return blocks.sizes.size();
}

}  // namespace zorbe::platform::http_detail::curl_memory
