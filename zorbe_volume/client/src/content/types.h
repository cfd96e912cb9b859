// Content plans: the vocabulary in which uploads plan and report the objects
// they store, and the two interfaces through which the planners reach the
// outside world.
//
// Every stored object (a chunk of a large file, or a data pack of small
// files) is content-addressed: its key is derived from the BLAKE3 hash of
// its own bytes, so identical bytes get the same key in every file and every
// upload, and the sink can skip objects the service already holds.
//
//   ContentSink::put_objects  store a list of objects, answer one
//                             LandedObject per object, same position
//   ByteSource::read_chunk    exactly Slice.len bytes of a file, or an error
//   ByteSource::read_into     the same bytes in a buffer of the caller's
//                             pool, hashed when asked for: how the planners
//                             read, so that a source can read and hash in
//                             one go
//   ByteSource::read_here     its local form, where a source has one: the
//                             same read made on a thread free to block, so
//                             that one job of the blocking pool reads many
//                             small members (read_run, upload_content.h)
//
// Hashes travel as 64 lowercase hexadecimal characters everywhere except
// inside a data pack header and the commit-identity input (32 raw bytes).
//
// Thread safety: the records are plain values. Sinks and sources are shared
// by the concurrent operations of one upload and must allow concurrent calls.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_TYPES_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_TYPES_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/bytes.h"
#include "zorbe/platform/sync.h"
#include "zorbe/volume/error.h"
#include "content/slice.h"
#include "content/tree_hash.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

using platform::SharedBytes;

// A raw BLAKE3 digest (standard, unkeyed, 32 bytes).
using Hash32 = std::array<std::uint8_t, 32>;

// One stored object that a file's content needs; the commit lists these.
struct UploadedRef {
  std::string object_key;  // as planned
  std::string hash;
  std::uint64_t size = 0;
  bool is_pack = false;

  friend bool operator==(const UploadedRef&, const UploadedRef&) = default;
};

// One object to store: a chunk, or a whole sealed data pack. Without its
// bytes it is the UploadedRef that a request for upload URLs names.
struct PlannedObject {
  std::string key;   // content_object_key(hash)
  std::string hash;  // hex hash of data
  SharedBytes data;
  bool is_pack = false;

  UploadedRef ref() const { return UploadedRef{key, hash, data ? data->size() : 0, is_pack}; }
};

// One chunk of a chunked file, in file order.
struct PlannedChunk {
  std::string key;  // as the sink reported it
  std::string hash;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  friend bool operator==(const PlannedChunk&, const PlannedChunk&) = default;
};

// Where a packed file's bytes lie inside its pack object.
struct PlannedPackEntry {
  std::string object_key;  // as the sink reported it
  std::string pack_id;     // hex hash of the whole sealed pack
  std::uint64_t offset = 0;  // counted from the first byte of the pack object
  std::uint32_t size = 0;

  friend bool operator==(const PlannedPackEntry&, const PlannedPackEntry&) = default;
};

struct PlannedEmpty {
  friend bool operator==(const PlannedEmpty&, const PlannedEmpty&) = default;
};

struct PlannedChunked {
  std::string hash;  // hex hash of the whole file
  std::vector<PlannedChunk> chunks;
  std::uint64_t size = 0;

  friend bool operator==(const PlannedChunked&, const PlannedChunked&) = default;
};

struct PlannedPacked {
  std::string hash;  // hex hash of the member
  PlannedPackEntry pack;

  friend bool operator==(const PlannedPacked&, const PlannedPacked&) = default;
};

// The plan of one file's content.
using PlannedContent = std::variant<PlannedEmpty, PlannedChunked, PlannedPacked>;

// The sink's answer for one planned object.
struct LandedObject {
  std::string object_key;  // the key the service handed out
  bool already_exists = false;

  friend bool operator==(const LandedObject&, const LandedObject&) = default;
};

// The planners' own failure. It never leaves them as such: to_volume_error
// turns it into a kTransport error with a fixed text.
struct ContentError {
  enum class Kind : std::uint8_t { kObjectTooLarge, kMissingPackEntry };

  static ContentError object_too_large(std::uint64_t size, std::uint64_t max) {
    return ContentError{Kind::kObjectTooLarge, size, max};
  }
  static ContentError missing_pack_entry() { return ContentError{Kind::kMissingPackEntry, 0, 0}; }

  Kind kind;
  std::uint64_t size;
  std::uint64_t max;
};

VolumeClientError to_volume_error(const ContentError& error);

// The two conversions to_volume_error makes.
VolumeClientError content_object_too_large_error(std::uint64_t size, std::uint64_t max_size);
VolumeClientError content_missing_pack_member_error();

// Stores objects. See the file comment for what callers rely on: one
// answer per object at the same position; on success every object is
// stored; an empty list makes no request; concurrent calls are allowed.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  virtual asio::awaitable<VolumeResult<std::vector<LandedObject>>> put_objects(
      std::vector<PlannedObject> objects) = 0;
};

class BufferSlot;

// How a read hands its bytes back (ByteSource::read_into).
struct ReadOptions {
  // Where a buffer the source fills comes from, and goes back to once the
  // bytes are let go; none: a fresh one.
  std::shared_ptr<platform::BufferPool> buffers;
  // Hash the bytes as part of the read.
  bool hash = false;
  // Bounds the blocking jobs (reads, hashes) of the reads sharing it,
  // first come, first served; none: unbounded.
  std::optional<platform::Semaphore> jobs;
  // With `hash`: also hash them as the part of the whole file's hash tree
  // that starts at the slice's offset (a multiple of kTreeChunkLen), from
  // which the file's hash is joined without reading its bytes again.
  bool tree = false;
  // Bounds the buffers of `buffers` that the reads sharing it hold: a read
  // takes a slot (first come, first served) before it takes a buffer, and
  // the slot comes back with the buffer (see BufferSlot). None: unbounded.
  std::optional<platform::Semaphore> buffer_slots = std::nullopt;

  // A permit of `jobs` for one blocking job; an empty one without a limit.
  asio::awaitable<VolumeResult<platform::SemaphorePermit>> job_permit() const;
  // A slot of `buffer_slots` for one read's buffer; null without a limit.
  asio::awaitable<VolumeResult<std::shared_ptr<BufferSlot>>> buffer_slot() const;
};

// One read's slot of ReadOptions::buffer_slots. It goes back when the last
// holder of the read's bytes lets go of them, after the buffer went back to
// its pool (so that the read given the slot finds the buffer there), or
// earlier through release(), whichever comes first: a planner that is done
// with the bytes need not wait for a holder it does not control.
class BufferSlot {
 public:
  explicit BufferSlot(platform::SemaphorePermit permit) : permit_(std::move(permit)) {}
  BufferSlot(const BufferSlot&) = delete;
  BufferSlot& operator=(const BufferSlot&) = delete;

  // Gives the slot back now; later calls do nothing. Any thread.
  void release();

  // `bytes` shared on with this slot, which goes back once they are let go.
  static SharedBytes hold(SharedBytes bytes, std::shared_ptr<BufferSlot> slot);

 private:
  std::mutex mutex_;
  platform::SemaphorePermit permit_;
};

// The bytes of one read and, when they were asked for, their BLAKE3 hash
// and their part of the file's hash tree.
struct ReadChunk {
  SharedBytes data;
  Hash32 hash{};
  std::optional<TreeHasher> tree;
  // The read's buffer slot, when it took one.
  std::shared_ptr<BufferSlot> slot;
};

// Fills in out.hash with the hash of `bytes`, the bytes of a read at
// `offset`, and with `tree` out.tree with their part of the file's hash
// tree: both in one pass, block by block, each block hashed twice while it
// is in the processor's cache.
void hash_read_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset, bool tree, ReadChunk& out);

// Reads a file's bytes. The result holds exactly slice.len bytes; callers
// trust that length. Concurrent reads of one source are allowed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual asio::awaitable<VolumeResult<SharedBytes>> read_chunk(Slice slice) const = 0;
  // The same bytes as read_chunk. By default read with it and then hashed
  // as hash_read does; a source with a faster way overrides this (a local
  // file reads and hashes in one blocking job, into a pooled buffer).
  virtual asio::awaitable<VolumeResult<ReadChunk>> read_into(Slice slice, ReadOptions options) const;

  // Whether the source has a local form: reads that wait on nothing but
  // the disk (a local file's), which read_here makes. None by default.
  virtual bool has_local_form() const { return false; }
  // The local form of read_into: the same read made on the calling thread,
  // which must be free to block (a job of the blocking pool); the limits
  // of `options` are not taken. Only where has_local_form().
  virtual VolumeResult<ReadChunk> read_here(Slice slice, const ReadOptions& options) const;
};

// `data`, read at `offset`, with the hashes `options` ask for: on the
// blocking pool from kUploadPoolHashMinBytes (tuning.h) on, holding a
// permit of options.jobs; else at once.
asio::awaitable<VolumeResult<ReadChunk>> hash_read(SharedBytes data, std::uint64_t offset,
                                                   const ReadOptions& options);

// Hex form: two lowercase digits per byte, high nibble first.
std::string hash_hex(const Hash32& hash);
// The hex form of the BLAKE3 hash of `bytes`, hashed in one call.
std::string bytes_hash_hex(std::span<const std::uint8_t> bytes);
// The same operation under the name the download checks use.
inline std::string blake3_hex(std::span<const std::uint8_t> bytes) { return bytes_hash_hex(bytes); }
Hash32 blake3_hash(std::span<const std::uint8_t> bytes);

// 64 hexadecimal digits (either case) as 32 bytes; none for anything else.
std::optional<Hash32> parse_hash_hex(std::string_view text);

// "{first two characters}/{whole hex}"; a text shorter than two characters
// is used whole as the first part.
std::string content_object_key(std::string_view hex);

// The ContentRef the service records for a planned file. Never the inline
// variant.
zorbe::volume::v2::ContentRef planned_content_to_pb(const PlannedContent& content);

// object_key, hash, content_size = size, kind pack or content.
zorbe::volume::v2::UploadedObjectReference uploaded_ref_to_pb(const UploadedRef& ref);

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_TYPES_H_
