// BLAKE3 hashing cut along the hash's own tree, so that the parts of one
// input can be hashed apart (on several cores, or each as it is read) and
// joined into the hash of the whole without a second pass over the bytes.
//
// BLAKE3 splits its input into chunks of 1 KiB numbered from 0. Every
// aligned run of 2^k chunks (its first number a multiple of 2^k) is a
// subtree whose chaining value depends only on its bytes and that first
// number; above the chunks the tree is left-complete (a node's left subtree
// holds the largest power of two of chunks that leaves the right one
// non-empty). A TreeHasher holds the nodes of the runs it was given, in
// input order, merging two siblings into their parent as soon as both are
// there; joining the hashers of consecutive parts in input order gives the
// nodes of the whole and from them its hash. The last compression of every
// node is kept pending, because only the top node of the whole input is
// compressed with the root flag.
//
// The runs are hashed by libblake3, with its vectorised code: one update
// from a fresh state whose chunk counter is the run's first chunk leaves the
// run's two child chaining values in the state, and the compressions above
// them, a few per run, are our own. Should a libblake3 leave any other
// state, the run is hashed chunk by chunk by our own compression function
// instead: slower, never wrong.
//
// Cost: memory for at most one node per level (a few KiB); an update costs
// what libblake3 costs for the bytes plus about two compressions per run.
//
// Thread safety: a plain value; distinct hashers may be used on distinct
// threads at once.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_TREE_HASH_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_TREE_HASH_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zorbe::volume {

// The length of a BLAKE3 chunk: parts of an input start at multiples of it.
inline constexpr std::uint64_t kTreeChunkLen = 1024;

class TreeHasher {
 public:
  // Hashes a part of an input that starts at byte `offset` of the whole, a
  // multiple of kTreeChunkLen.
  explicit TreeHasher(std::uint64_t offset = 0);

  // Where the part ends: its start plus the bytes given so far.
  std::uint64_t end() const { return end_; }

  // Adds the next bytes of the part. Only the last bytes of the whole input
  // may end inside a chunk: every earlier update ends on a multiple of
  // kTreeChunkLen.
  void update(std::span<const std::uint8_t> bytes);

  // Adds the part hashed by `next`, which starts where this one ends.
  void append(const TreeHasher& next);

  // The BLAKE3 hash of the whole input, for a hasher that started at
  // offset 0 and was given all of it (the empty input when given nothing).
  std::array<std::uint8_t, 32> finalize() const;

 private:
  using Words8 = std::array<std::uint32_t, 8>;

  // A node whose last compression is still to be made: with the root flag
  // it gives the hash, without it the chaining value.
  struct Node {
    Words8 cv{};
    std::array<std::uint32_t, 16> block{};
    std::uint64_t counter = 0;
    std::uint32_t block_len = 0;
    std::uint32_t flags = 0;
  };
  // The node of the aligned run of `chunks` chunks from chunk `first`.
  struct Subtree {
    Node node;
    std::uint64_t first = 0;
    std::uint64_t chunks = 0;
  };

  static Words8 chaining_value(const Node& node);
  static Node parent(const Words8& left, const Words8& right);
  // Chunk `index`: at most kTreeChunkLen bytes, fewer only as the last.
  static Node chunk(std::span<const std::uint8_t> bytes, std::uint64_t index);
  void run(std::span<const std::uint8_t> bytes, std::uint64_t first, std::uint64_t chunks);
  void push(const Node& node, std::uint64_t first, std::uint64_t chunks);

  std::uint64_t start_;
  std::uint64_t end_;
  std::vector<Subtree> stack_;  // input order; no two of them siblings
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_TREE_HASH_H_
