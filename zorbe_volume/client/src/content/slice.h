// Slices of a file's content and how the chunk route cuts a file.
//
// A Slice is a half-open byte range [offset, offset + len). The chunk route
// cuts a non-empty file of S bytes into slices of the chunk length L (the
// last one shorter), groups W consecutive slices into a window and keeps at
// most F windows of one file under way:
//
//   L = 1 when the chunk size is 0, else min(chunk size, kMaxObjectBytes)
//   W = max(1, max(c, 2) / 2)       c = the file's share of the chunk budget
//   F = 2 when c >= 2, else 1
//
// so a file holds at most F * W (about c) chunks in memory at a time.
//
// Pure functions; safe from any thread.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_SLICE_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_SLICE_H_

#include <cstdint>
#include <vector>

namespace zorbe::volume {

struct Slice {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  friend bool operator==(const Slice&, const Slice&) = default;
};

std::uint64_t chunk_length(std::uint64_t chunk_size);
std::uint64_t window_length(std::uint64_t chunks_per_file);
std::uint64_t windows_in_flight(std::uint64_t chunks_per_file);

// The windows of a file of `size` bytes cut at `chunk_len` into windows of
// `per_window` slices (both taken as at least 1). Windows are numbered
// rather than listed, and their slices made one window at a time, so that
// a huge declared size costs nothing up front.
std::uint64_t window_count(std::uint64_t size, std::uint64_t chunk_len, std::uint64_t per_window);

// The slices of window `index` (below window_count), in file order; the
// last slice of the file, and its last window, may be shorter.
std::vector<Slice> window_slices(std::uint64_t size, std::uint64_t chunk_len, std::uint64_t per_window,
                                 std::uint64_t index);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_SLICE_H_
