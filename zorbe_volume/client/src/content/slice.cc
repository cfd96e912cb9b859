/*
 * Turns chunk settings into slice and window sizes and cuts a file by integer arithmetic alone.
 * window_count and window_slices agree on the numbering only when given the same size, chunk_len
 * and per_window.
 */
#include "content/slice.h"

#include <algorithm>

#include "zorbe/volume/transfer_config.h"

namespace zorbe::volume {

std::uint64_t chunk_length(std::uint64_t chunk_size) {
  if (chunk_size == 0) return 1;
  return std::min(chunk_size, kMaxObjectBytes);
}

std::uint64_t window_length(std::uint64_t chunks_per_file) {
  return std::max<std::uint64_t>(1, std::max<std::uint64_t>(chunks_per_file, 2) / 2);
}

std::uint64_t windows_in_flight(std::uint64_t chunks_per_file) {
  return chunks_per_file >= 2 ? 2 : 1;
}

namespace {

// Rounds up without forming n + d - 1, which could overflow; d must not be 0.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

}  // namespace

std::uint64_t window_count(std::uint64_t size, std::uint64_t chunk_len, std::uint64_t per_window) {
  return ceil_div(ceil_div(size, std::max<std::uint64_t>(chunk_len, 1)), std::max<std::uint64_t>(per_window, 1));
}

std::vector<Slice> window_slices(std::uint64_t size, std::uint64_t chunk_len, std::uint64_t per_window,
                                 std::uint64_t index) {
  const std::uint64_t len = std::max<std::uint64_t>(chunk_len, 1);
  const std::uint64_t w = std::max<std::uint64_t>(per_window, 1);
  const std::uint64_t chunks = ceil_div(size, len);
  // An empty file has no windows, so any index returns here. Past this check first is below
  // chunks, and the subtraction below cannot wrap.
  if (index >= ceil_div(chunks, w)) return {};
  const std::uint64_t first = index * w;
  const std::uint64_t last = first + std::min(w, chunks - first);
  std::vector<Slice> out;
  out.reserve(static_cast<std::size_t>(last - first));
  for (std::uint64_t k = first; k < last; ++k) {
    const std::uint64_t offset = k * len;
    out.push_back(Slice{offset, std::min(len, size - offset)});
  }
  return out;
}

}  // namespace zorbe::volume
