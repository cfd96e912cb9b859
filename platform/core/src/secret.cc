/*
 * Keeps a secret in a heap block of its own and overwrites that block with zeros before freeing
 * it. Destruction and both assignments share one clearing step, which relies on pointer and size
 * describing the same block. Printing yields a fixed text instead of the value.
 */
#include "zorbe/platform/secret.h"

#include <cstring>
#include <ostream>
#include <utility>

#if defined(__GLIBC__) || defined(__APPLE__)
#include <string.h>
#endif

namespace zorbe::platform {

void secure_zero(void* p, std::size_t n) {
  if (p == nullptr || n == 0) return;
#if defined(__GLIBC__)
  explicit_bzero(p, n);
#elif defined(__APPLE__)
  memset_s(p, n, 0, n);
#else
  // Writes through a volatile pointer must be carried out, where a plain memset just before a free
  // could be optimized away.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
#endif
}

namespace {

std::unique_ptr<char[]> copy_of(std::string_view v) {
  if (v.empty()) return nullptr;
  auto data = std::make_unique_for_overwrite<char[]>(v.size());
  std::memcpy(data.get(), v.data(), v.size());
  return data;
}

}  // namespace

Secret::Secret(std::string_view value) : data_(copy_of(value)), size_(value.size()) {}

Secret::Secret(std::string&& value) : data_(copy_of(value)), size_(value.size()) {
  // Wipe the whole buffer the string owns, spare capacity included
  // (growing to the capacity never reallocates).
  value.resize(value.capacity());
  secure_zero(value.data(), value.size());
  value.clear();
}

Secret::Secret(const Secret& other) : data_(copy_of(other.expose())), size_(other.size_) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    // Wiping first means that a failed allocation in the copy leaves this object empty, not with a
    // stale size.
    clear();
    data_ = copy_of(other.expose());
    size_ = other.size_;
  }
  return *this;
}

// Moving hands the heap block over; the source holds nothing afterwards.
Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() {
  // Must precede the two resets below, after which the block and its length are no longer known.
  secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const Secret& a, const Secret& b) {
  std::string_view x = a.expose();
  std::string_view y = b.expose();
  // Differences are gathered without an early exit, so the time does not show where the first
  // mismatch lies. Unequal lengths already settle the result.
  unsigned char diff = x.size() == y.size() ? 0 : 1;
  std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "[redacted]"; }

}  // namespace zorbe::platform
