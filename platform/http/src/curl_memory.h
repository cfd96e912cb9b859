// libcurl's memory functions (curl_global_init_mem). libcurl allocates its
// buffers on the thread that drives an exchange: a receive buffer for each
// multi handle with an exchange under way (kReceiveBufferBytes on a
// driver), a send buffer kept in each easy handle, an upload buffer for
// each multi handle that sends a body. Through malloc they land in that
// thread's arena, where glibc leaves them once it has raised its mapping
// threshold (bytes.h), and the module's threads (drivers, lanes, the
// caller's) come and go. So a block of kPagedBufferBytes and more is whole
// pages of the page cache instead, like the module's own buffers; smaller
// blocks come from malloc as before.
//
// Blocks are told apart by address: a paged block starts on a page and is
// recorded while it lives. libcurl may hold blocks from malloc made before
// these functions were set, or hand small ones to code that frees them
// with free(); both stay plain malloc blocks.

#ifndef ZORBE_PLATFORM_HTTP_SRC_CURL_MEMORY_H_
#define ZORBE_PLATFORM_HTTP_SRC_CURL_MEMORY_H_

#include <cstddef>

namespace zorbe::platform::http_detail::curl_memory {

void* allocate(std::size_t size);
void release(void* p);
void* reallocate(void* p, std::size_t size);
char* duplicate(const char* text);
void* allocate_zeroed(std::size_t count, std::size_t size);

// Paged blocks that libcurl holds now, for tests.
std::size_t live_paged_blocks();

}  // namespace zorbe::platform::http_detail::curl_memory

#endif  // ZORBE_PLATFORM_HTTP_SRC_CURL_MEMORY_H_
