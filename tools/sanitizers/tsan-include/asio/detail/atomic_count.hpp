// Stands in for Asio's reference count helpers in the ThreadSanitizer build
// only (this folder comes first on its include path; see CMakeLists.txt).
//
// Asio drops a reference with a release decrement followed, for the last
// owner, by a standalone acquire fence. ThreadSanitizer does not model
// standalone fences (g++ refuses them under -Werror=tsan), so the owner that
// frees the object would seem to race with every earlier owner's writes.
// An acq_rel decrement orders the same accesses through the counter itself:
// every release decrement happens before the acquiring one that reaches zero.
// It costs the non-last owners an acquire, which on x86 is free.
#ifndef ASIO_DETAIL_ATOMIC_COUNT_HPP
#define ASIO_DETAIL_ATOMIC_COUNT_HPP

#include <atomic>

#include "asio/detail/config.hpp"

#if !defined(ASIO_HAS_THREADS)
#error "the ThreadSanitizer build expects Asio with threads"
#endif

namespace asio::detail {

using atomic_count = std::atomic<long>;

inline void increment(atomic_count& a, long b) { a.fetch_add(b); }
inline void decrement(atomic_count& a, long b) { a.fetch_sub(b); }
inline void ref_count_up(atomic_count& a) { a.fetch_add(1, std::memory_order_relaxed); }
inline bool ref_count_down(atomic_count& a) { return a.fetch_sub(1, std::memory_order_acq_rel) == 1; }

}  // namespace asio::detail

#endif  // ASIO_DETAIL_ATOMIC_COUNT_HPP
