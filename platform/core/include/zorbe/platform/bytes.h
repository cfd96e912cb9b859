// Byte buffers shared between requests: a request body is built once and
// every send (retries included) takes a shared handle to the same bytes.
//
// A SharedBytes is immutable once shared; any thread may read it.
//
// Where a buffer's memory comes from, by its size (except under
// AddressSanitizer, which checks the bounds of heap blocks only):
//   - under kPagedBufferBytes: malloc, as any small object;
//   - from kPagedBufferBytes to under kMappedBufferBytes: whole pages of
//     the process's page cache, which keeps freed buffers for reuse while a
//     blocking call or block_on is under way anywhere in the process
//     (PageCacheUse) and unmaps them all when the last one ends;
//   - kMappedBufferBytes and up: a mapping of its own, unmapped when freed.
// None of them lands in a malloc arena, whichever thread allocates or frees
// it, and whatever the process did to glibc's thresholds. Through malloc a
// transfer buffer lands in the arena of the thread that allocates it: once
// glibc has raised its mapping threshold (it does after the first large
// free, to the freed block's size, and up to 32 MiB), every block below it
// comes from there, and the free memory at the top of a thread's arena
// stays up to twice that threshold, malloc_trim or not. Threads that come
// and go (drivers, lanes, the blocking pool, the caller's) start on other
// arenas, so the process grew call after call. Reuse of large buffers
// within a transfer is the business of BufferPool. Mappings of 2 MiB and
// more ask for transparent huge pages, so that filling a fresh one costs a
// fault per huge page instead of one per base page.

#ifndef ZORBE_PLATFORM_BYTES_H_
#define ZORBE_PLATFORM_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <new>
#include <ranges>
#include <string_view>
#include <vector>

namespace zorbe::platform {

// From this size on a buffer is made of whole pages that no malloc arena
// holds. Below it, a thread's arena keeps little: a few small blocks.
inline constexpr std::size_t kPagedBufferBytes = 16 * 1024;
// From this size on a buffer is a mapping of its own. Below it, buffers are
// many and short-lived (small files' bodies and reads, service answers), and
// a mapping made and unmapped for each, with a page fault per page, would
// cost far more than malloc; they come from the page cache instead.
inline constexpr std::size_t kMappedBufferBytes = 256 * 1024;
// The most the page cache keeps at once.
inline constexpr std::size_t kMaxCachedPageBytes = 16 * 1024 * 1024;
// The span one huge page backs. A mapping this long or longer asks for
// huge pages: its first write then faults in a huge page at a time rather
// than every base page alone, which on virtual machines made a read into a
// fresh 4 MiB buffer ten times slower than into one already touched. The
// pages are freed with the mapping as before.
inline constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer checks the bounds of heap blocks only.
inline constexpr bool kMapLargeBuffers = false;
#else
inline constexpr bool kMapLargeBuffers = true;
#endif

namespace detail {
// Throw std::bad_alloc on failure.
void* map_buffer(std::size_t bytes);
void unmap_buffer(void* p, std::size_t bytes) noexcept;
// Pages for a buffer of `bytes` (kPagedBufferBytes and more), from the page
// cache or mapped afresh; the same `bytes` gives them back. Throws
// std::bad_alloc.
void* take_pages(std::size_t bytes);
void give_pages(void* p, std::size_t bytes) noexcept;
// What PageCacheUse does, for holders that begin and end apart.
void begin_page_cache_use() noexcept;
void end_page_cache_use() noexcept;

// Constructs an element of memory the kernel has just mapped, and so
// zeroed: nothing is written. Only zeroed_bytes hands it out.
struct MappedZero {};
// Constructs an element that is overwritten right after: nothing is
// written. Only append_bytes hands it out. The conversion lets the vector
// accept it as an element; appending only constructs, never converts.
struct Overwritten {
  constexpr operator std::uint8_t() const noexcept { return 0; }
};
}  // namespace detail

// What large buffers hold now: the bytes mapped and the mappings made in
// all, for tests that check memory goes back.
struct MappedBufferStats {
  std::size_t live_bytes = 0;
  std::uint64_t maps = 0;
};
MappedBufferStats mapped_buffer_stats();

// What the page cache holds now: the bytes of buffers in use, the bytes
// kept for reuse, and the mappings made in all.
struct PagedBufferStats {
  std::size_t live_bytes = 0;
  std::size_t cached_bytes = 0;
  std::uint64_t maps = 0;
};
PagedBufferStats paged_buffer_stats();

// While one lives anywhere in the process, the page cache keeps freed
// buffers (up to kMaxCachedPageBytes) for the next ones; when the last one
// ends, the cache unmaps what it kept, and until another begins every
// buffer freed is unmapped at once. CallerLoop::run and Runtime::block_on
// hold one: a process that makes no blocking call holds no cached pages.
class PageCacheUse {
 public:
  PageCacheUse() noexcept;
  ~PageCacheUse();
  PageCacheUse(const PageCacheUse&) = delete;
  PageCacheUse& operator=(const PageCacheUse&) = delete;
};

template <class T>
class BufferAllocator {
 public:
  using value_type = T;

  BufferAllocator() noexcept = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (kMapLargeBuffers && n * sizeof(T) >= kMappedBufferBytes) {
      return static_cast<T*>(detail::map_buffer(n * sizeof(T)));
    }
    if (kMapLargeBuffers && n * sizeof(T) >= kPagedBufferBytes) {
      return static_cast<T*>(detail::take_pages(n * sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (kMapLargeBuffers && n * sizeof(T) >= kMappedBufferBytes) {
      detail::unmap_buffer(p, n * sizeof(T));
    } else if (kMapLargeBuffers && n * sizeof(T) >= kPagedBufferBytes) {
      detail::give_pages(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  // Every other construction is the standard one.
  template <class U>
  void construct(U*, detail::MappedZero) noexcept {}
  template <class U>
  void construct(U*, detail::Overwritten) noexcept {}

  friend bool operator==(const BufferAllocator&, const BufferAllocator&) noexcept { return true; }
};

using Bytes = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Copies of byte ranges into Bytes. The vector's own range insert and range
// constructor copy byte by byte through the allocator (the standard library
// keeps its block copy for std::allocator), several times slower than
// memcpy on transfer-sized buffers: copy with these instead. The vector
// grows by elements left unwritten, so the copy is the only pass over the
// new bytes (growing by resize() would zero them first, a second pass as
// long as the copy, for every response body).
inline void append_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t old = out.size();
  auto room = std::views::repeat(detail::Overwritten{}, bytes.size());
  out.append_range(room);
  std::memcpy(out.data() + old, bytes.data(), bytes.size());
}

inline Bytes bytes_of(std::span<const std::uint8_t> bytes) {
  Bytes out;
  append_bytes(out, bytes);
  return out;
}

// `size` zero bytes, as Bytes(size) gives them, but a large buffer is not
// written: a fresh mapping is zero already, and leaving it untouched keeps
// its pages unfaulted until their first real write (a zero fill of 1 GiB
// costs a tenth of a second and faults every page on one thread). Throws
// std::bad_alloc like Bytes(size).
inline Bytes zeroed_bytes(std::size_t size) {
  if (!kMapLargeBuffers || size < kMappedBufferBytes) return Bytes(size);
  // Constructed from a range of exactly `size` elements, the vector makes
  // one allocation of that size, which is a fresh mapping.
  auto zeros = std::views::repeat(detail::MappedZero{}, size);
  return Bytes(zeros.begin(), zeros.end());
}

inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

inline SharedBytes share_bytes(std::string_view text) {
  return std::make_shared<const Bytes>(
      bytes_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

inline std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_BYTES_H_
