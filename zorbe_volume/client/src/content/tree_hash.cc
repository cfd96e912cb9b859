/*
 * Computes BLAKE3 over byte ranges that can be hashed separately and then joined. update cuts its
 * input into aligned power-of-two runs of chunks, run turns them into tree nodes, and push merges
 * sibling nodes on stack_. append replays the stack of the adjoining range through push, and
 * finalize folds what is left into the root. Ranges must be fed and joined in order without gaps.
 */
#include "content/tree_hash.h"

#include <blake3.h>

#include <bit>
#include <cassert>
#include <cstring>

namespace zorbe::volume {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kBlockLen = 64;

enum Flag : std::uint32_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
};

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The first eight words of the compression function's output: the chaining
// value, or with the root flag the 32-byte hash.
std::array<std::uint32_t, 8> compress(const std::array<std::uint32_t, 8>& cv,
                                      const std::array<std::uint32_t, 16>& block, std::uint64_t counter,
                                      std::uint32_t block_len, std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],   cv[1],   cv[2],   cv[3],
                                     cv[4],   cv[5],   cv[6],   cv[7],
                                     kIv[0],  kIv[1],  kIv[2],  kIv[3],
                                     static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                                     block_len, flags};
  std::array<std::uint32_t, 16> m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    std::array<std::uint32_t, 16> next;
    for (std::size_t i = 0; i < 16; ++i) next[i] = m[kPermutation[i]];
    m = next;
  }
  std::array<std::uint32_t, 8> out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

// A block of up to 64 bytes as message words, zero-padded.
std::array<std::uint32_t, 16> block_words(std::span<const std::uint8_t> bytes) {
  std::uint8_t padded[kBlockLen] = {};
  // The empty input's only block has no bytes, and may have no pointer.
  if (!bytes.empty()) std::memcpy(padded, bytes.data(), bytes.size());
  std::array<std::uint32_t, 16> out;
  for (std::size_t i = 0; i < 16; ++i) out[i] = load_le32(padded + 4 * i);
  return out;
}

}  // namespace

// The range starts on a chunk boundary because a chunk's index, which enters its hash, is derived
// from its offset in the whole input.
TreeHasher::TreeHasher(std::uint64_t offset) : start_(offset), end_(offset) {
  assert(offset % kTreeChunkLen == 0);
}

// Gives the value a parent takes in, so the root flag is absent. Nodes stay uncompressed on the
// stack because whether one is the root is known only in finalize.
TreeHasher::Words8 TreeHasher::chaining_value(const Node& node) {
  return compress(node.cv, node.block, node.counter, node.block_len, node.flags);
}

TreeHasher::Node TreeHasher::parent(const Words8& left, const Words8& right) {
  Node node;
  node.cv = kIv;
  std::copy(left.begin(), left.end(), node.block.begin());
  std::copy(right.begin(), right.end(), node.block.begin() + 8);
  node.block_len = kBlockLen;
  node.flags = kParent;
  return node;
}

// The strict comparison below leaves even a full last block uncompressed, so that the end flag,
// and later perhaps the root flag, can still be added. For 128 bytes, the first block is
// compressed and the second stays in the node.
TreeHasher::Node TreeHasher::chunk(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  Node node;
  node.cv = kIv;
  node.counter = index;
  node.flags = kChunkStart;
  // Every block but the last is compressed now; an empty chunk is one
  // empty block.
  while (bytes.size() > kBlockLen) {
    node.cv = compress(node.cv, block_words(bytes.first(kBlockLen)), index, kBlockLen, node.flags);
    node.flags = 0;
    bytes = bytes.subspan(kBlockLen);
  }
  node.block = block_words(bytes);
  node.block_len = static_cast<std::uint32_t>(bytes.size());
  node.flags |= kChunkEnd;
  return node;
}

// Any call but the last must end on a chunk boundary, since a short chunk can only close the
// input.
void TreeHasher::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    assert(end_ % kTreeChunkLen == 0);
    const std::uint64_t first = end_ / kTreeChunkLen;
    // The largest run of whole chunks that fits and that starts aligned.
    std::uint64_t chunks = std::bit_floor(std::max<std::uint64_t>(bytes.size() / kTreeChunkLen, 1));
    // Limits the run to the lowest set bit of first. With first = 6 and 5 chunks of input, 4 would
    // fit but 2 are taken, then 2 from chunk 8 and 1 from chunk 10. Chunk 0 is aligned for any run
    // and has no set bit, so the limit would give 0 there.
    if (first != 0) chunks = std::min(chunks, first & (~first + 1));
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunks * kTreeChunkLen, bytes.size()));
    run(bytes.first(len), first, chunks);
    end_ += len;
    bytes = bytes.subspan(len);
  }
}

// Lets the library hash a run of two or more chunks in one call and reads the halves from its
// internal stack. If those fields lack the expected shape, the loop below builds the same subtree
// chunk by chunk.
void TreeHasher::run(std::span<const std::uint8_t> bytes, std::uint64_t first, std::uint64_t chunks) {
  if (chunks >= 2) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    hasher.chunk.chunk_counter = first;
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    // Expected: the left and right halves' chaining values on the stack,
    // nothing buffered, the counter past the run.
    if (hasher.cv_stack_len == 2 && hasher.chunk.chunk_counter == first + chunks && hasher.chunk.buf_len == 0 &&
        hasher.chunk.blocks_compressed == 0) {
      Words8 left, right;
      for (std::size_t i = 0; i < 8; ++i) {
        left[i] = load_le32(hasher.cv_stack + 4 * i);
        right[i] = load_le32(hasher.cv_stack + BLAKE3_OUT_LEN + 4 * i);
      }
      push(parent(left, right), first, chunks);
      return;
    }
  }
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t at = static_cast<std::size_t>(i * kTreeChunkLen);
    push(chunk(bytes.subspan(at, std::min<std::size_t>(kTreeChunkLen, bytes.size() - at)), first + i), first + i, 1);
  }
}

// Pushing chunk 7 onto runs of 4, 2 and 1 chunks that start at 0, 4 and 6 merges three times and
// leaves one run of 8. The alignment test keeps chunks 1 and 2 apart, whose siblings are 0 and 3.
void TreeHasher::push(const Node& node, std::uint64_t first, std::uint64_t chunks) {
  stack_.push_back(Subtree{node, first, chunks});
  // Two runs are siblings when they are equal and the left one is aligned
  // to their sum.
  while (stack_.size() >= 2) {
    Subtree& left = stack_[stack_.size() - 2];
    const Subtree& right = stack_.back();
    if (left.chunks != right.chunks || left.first % (2 * left.chunks) != 0) break;
    left.node = parent(chaining_value(left.node), chaining_value(right.node));
    left.chunks *= 2;
    stack_.pop_back();
  }
}

// Pushes the subtrees one by one so that siblings on either side of the seam merge: chunk 3 from
// next joins chunk 2 here, and the pair then joins chunks 0 and 1.
void TreeHasher::append(const TreeHasher& next) {
  assert(next.start_ == end_);
  for (const Subtree& s : next.stack_) push(s.node, s.first, s.chunks);
  end_ = next.end_;
}

// Works on a copy, so the stack is unchanged. Runs of 4, 2 and 1 chunks fold as the 1 under a
// parent with the 2, and that parent under another with the 4; a lone node becomes the root
// itself.
std::array<std::uint8_t, 32> TreeHasher::finalize() const {
  assert(start_ == 0);
  // Folded from the right: each node below is the left sibling of all that
  // follows it.
  Node top = stack_.empty() ? chunk({}, 0) : stack_.back().node;
  for (std::size_t i = stack_.size(); i-- > 1;) top = parent(chaining_value(stack_[i - 1].node), chaining_value(top));
  const Words8 words = compress(top.cv, top.block, top.counter, top.block_len, top.flags | kRoot);
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

}  // namespace zorbe::volume
