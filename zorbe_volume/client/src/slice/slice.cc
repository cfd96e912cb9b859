/*
 * Plans a transfer by arithmetic alone: a file size is cut into consecutive slices, which are then
 * grouped in order into windows. Zero lengths and counts become 1, so the loops advance.
 */
#include "zorbe/volume/slice.h"

#include <algorithm>

#include "zorbe/volume/transfer_config.h"

namespace zorbe::volume {

std::uint64_t chunk_length(std::uint64_t chunk_size) {
  if (chunk_size == 0) return 1;
  return std::min(chunk_size, kMaxObjectBytes);
}

// Half the chunk budget, rounded down: 7 gives 3, so two windows in flight hold 6 chunks.
std::uint64_t window_length(std::uint64_t chunks_per_file) {
  return std::max<std::uint64_t>(1, std::max<std::uint64_t>(chunks_per_file, 2) / 2);
}

std::uint64_t windows_in_flight(std::uint64_t chunks_per_file) {
  return chunks_per_file >= 2 ? 2 : 1;
}

std::vector<Slice> file_slices(std::uint64_t size, std::uint64_t chunk_len) {
  const std::uint64_t len = std::max<std::uint64_t>(chunk_len, 1);
  std::vector<Slice> out;
  // Size 10 with length 4 gives (0,4), (4,4), (8,2); size 0 gives no slices.
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t piece = std::min(len, size - offset);
    out.push_back(Slice{offset, piece});
    offset += piece;
  }
  return out;
}

std::vector<std::vector<Slice>> slice_windows(std::vector<Slice> slices, std::uint64_t per_window) {
  const std::size_t w = static_cast<std::size_t>(std::max<std::uint64_t>(per_window, 1));
  std::vector<std::vector<Slice>> out;
  for (std::size_t at = 0; at < slices.size(); at += w) {
    // Capping w by what remains keeps a huge per_window from wrapping the sum.
    const std::size_t stop = std::min(slices.size(), at + std::min(w, slices.size() - at));
    out.emplace_back(slices.begin() + static_cast<std::ptrdiff_t>(at),
                     slices.begin() + static_cast<std::ptrdiff_t>(stop));
  }
  return out;
}

}  // namespace zorbe::volume
