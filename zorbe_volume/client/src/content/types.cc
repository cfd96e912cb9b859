/*
 * Supplies the shared steps behind content reads and plans: taking limiter permits, tying a buffer
 * slot to the bytes that occupy it, hashing a read, and turning hashes, errors and plans into
 * their text or protobuf forms. By default a source's read_into reads the bytes and passes them to
 * hash_read, which hashes small reads at once and larger ones in a blocking job under a permit of
 * `jobs`. Both ways end in hash_read_bytes, which fills the plain hash and, on request, the tree
 * part. A BufferSlot is shared between the bytes and the reader, so its permit sits behind a mutex
 * and either side may give it back first.
 */
#include <blake3.h>

#include <algorithm>
#include <format>

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/text.h"
#include "content/types.h"
#include "tuning.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {

// A failed acquire becomes a transport error naming the limiter. The caller owns the permit and
// must keep it alive for as long as the blocking job runs.
asio::awaitable<VolumeResult<platform::SemaphorePermit>> ReadOptions::job_permit() const {
  if (!jobs) co_return platform::SemaphorePermit();
  auto permit = co_await jobs->acquire();
  if (!permit) {
    co_return std::unexpected(
        VolumeClientError::transport(std::format("chunk read limiter: {}", permit.error().to_string())));
  }
  co_return std::move(*permit);
}

asio::awaitable<VolumeResult<std::shared_ptr<BufferSlot>>> ReadOptions::buffer_slot() const {
  if (!buffer_slots) co_return nullptr;
  auto permit = co_await buffer_slots->acquire();
  if (!permit) {
    co_return std::unexpected(
        VolumeClientError::transport(std::format("chunk buffer limiter: {}", permit.error().to_string())));
  }
  co_return std::make_shared<BufferSlot>(std::move(*permit));
}

void BufferSlot::release() {
  // Declared before the inner block so that it outlives the lock. The mutex lets the bytes' last
  // holder and a planner call this at the same time without both moving from `permit_`.
  platform::SemaphorePermit done;
  {
    std::lock_guard lock(mutex_);
    done = std::move(permit_);
  }
  // `done` gives the slot back outside the lock.
}

// `slot` must not be null, since the destructor of Held calls it without a test.
SharedBytes BufferSlot::hold(SharedBytes bytes, std::shared_ptr<BufferSlot> slot) {
  struct Held {
    SharedBytes bytes;
    std::shared_ptr<BufferSlot> slot;
    // Left to themselves the members would go in reverse order, the slot before the bytes. The
    // explicit release is needed because ReadChunk::slot may still keep the BufferSlot alive.
    ~Held() {
      bytes.reset();
      slot->release();
    }
  };
  auto held = std::make_shared<Held>(std::move(bytes), std::move(slot));
  const platform::Bytes* data = held->bytes.get();
  // The aliasing constructor: the result points at the bytes but owns `held`, so dropping its last
  // copy runs the destructor above.
  return SharedBytes(std::move(held), data);
}

// This default leaves the `buffers` and `buffer_slots` of the options unused; `jobs` counts only
// when hash_read starts a job.
asio::awaitable<VolumeResult<ReadChunk>> ByteSource::read_into(Slice slice, ReadOptions options) const {
  ZORBE_CO_TRY(data, co_await read_chunk(slice));
  co_return co_await hash_read(std::move(*data), slice.offset, options);
}

// An error rather than a fallback to read_chunk, which would have to be awaited; read_run asks
// has_local_form() first.
VolumeResult<ReadChunk> ByteSource::read_here(Slice, const ReadOptions&) const {
  return std::unexpected(VolumeClientError::transport("internal error: a source without a local form read in place"));
}

void hash_read_bytes(std::span<const std::uint8_t> bytes, std::uint64_t offset, bool tree, ReadChunk& out) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (tree) out.tree.emplace(offset);
  // Each step but the last must end on a multiple of kTreeChunkLen, as TreeHasher::update demands,
  // so kHashBlock has to be such a multiple. Empty input skips the loop: the hash is that of no
  // bytes and the tree part ends where it starts.
  for (std::size_t at = 0; at < bytes.size(); at += kHashBlock) {
    const std::span<const std::uint8_t> block = bytes.subspan(at, std::min(kHashBlock, bytes.size() - at));
    blake3_hasher_update(&hasher, block.data(), block.size());
    if (tree) out.tree->update(block);
  }
  blake3_hasher_finalize(&hasher, out.hash.data(), out.hash.size());
}

// `options` is held by reference across the suspensions, so the caller keeps it alive until the
// result is there; the callers here await it from the frame that owns it.
asio::awaitable<VolumeResult<ReadChunk>> hash_read(SharedBytes data, std::uint64_t offset,
                                                   const ReadOptions& options) {
  ReadChunk out{std::move(data), {}, {}, {}};
  // `tree` has no effect without `hash`: the hash stays zero and the tree part unset.
  if (!options.hash) co_return out;
  if (out.data->size() >= kUploadPoolHashMinBytes) {
    ZORBE_CO_TRY(job, co_await options.job_permit());
    // The job shares ownership of the bytes and fills a ReadChunk of its own, so it never writes
    // into this coroutine's frame.
    auto hashed = co_await platform::spawn_blocking([data = out.data, offset, tree = options.tree] {
      ReadChunk hashes;
      hash_read_bytes(*data, offset, tree, hashes);
      return hashes;
    });
    // Should the job itself fail, the bytes are still at hand and are hashed below on the current
    // thread.
    if (hashed) {
      out.hash = hashed->hash;
      out.tree = std::move(hashed->tree);
      co_return out;
    }
  }
  hash_read_bytes(*out.data, offset, options.tree, out);
  co_return out;
}

VolumeClientError content_object_too_large_error(std::uint64_t size, std::uint64_t max_size) {
  return VolumeClientError::transport(std::format(
      "content object of {} bytes exceeds the {} byte maximum object size", size, max_size));
}

VolumeClientError content_missing_pack_member_error() {
  return VolumeClientError::transport("sealed pack is missing an appended file");
}

VolumeClientError to_volume_error(const ContentError& error) {
  switch (error.kind) {
    case ContentError::Kind::kObjectTooLarge:
      return content_object_too_large_error(error.size, error.max);
    case ContentError::Kind::kMissingPackEntry:
      return content_missing_pack_member_error();
  }
  return content_missing_pack_member_error();
}

std::string hash_hex(const Hash32& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '\0');
  // Byte i fills characters 2i and 2i+1: 0xA5 at index 1 puts 'a' at 2 and '5' at 3.
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = kDigits[hash[i] >> 4];
    out[2 * i + 1] = kDigits[hash[i] & 0x0F];
  }
  return out;
}

Hash32 blake3_hash(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Hash32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::string bytes_hash_hex(std::span<const std::uint8_t> bytes) { return hash_hex(blake3_hash(bytes)); }

std::optional<Hash32> parse_hash_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Hash32 out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = platform::hex_digit_value(text[2 * i]);
    const int lo = platform::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The shift binds before the or: "a5" gives hi 10 and lo 5, so 160 | 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string content_object_key(std::string_view hex) {
  std::string out(hex.substr(0, 2));
  out.push_back('/');
  out.append(hex);
  return out;
}

v2::ContentRef planned_content_to_pb(const PlannedContent& content) {
  v2::ContentRef out;
  if (std::holds_alternative<PlannedEmpty>(content)) {
    // Asking for the mutable message is enough to mark this variant as set, though it has no
    // fields to fill.
    out.mutable_empty();
  } else if (const auto* chunked = std::get_if<PlannedChunked>(&content)) {
    auto* ref = out.mutable_chunked();
    ref->set_hash(chunked->hash);
    ref->set_size(chunked->size);
    ref->mutable_chunks()->Reserve(static_cast<int>(chunked->chunks.size()));
    for (const PlannedChunk& chunk : chunked->chunks) {
      auto* c = ref->add_chunks();
      c->set_object_key(chunk.key);
      c->set_hash(chunk.hash);
      c->set_size(chunk.len);
      c->set_offset(chunk.offset);
    }
  } else {
    const auto& packed = std::get<PlannedPacked>(content);
    auto* ref = out.mutable_packed();
    ref->set_hash(packed.hash);
    // A packed file is one whole member of the pack, so the file's size and the entry's size are
    // the same number.
    ref->set_size(packed.pack.size);
    auto* entry = ref->mutable_pack();
    entry->set_object_key(packed.pack.object_key);
    entry->set_pack_id(packed.pack.pack_id);
    entry->set_offset(packed.pack.offset);
    entry->set_size(packed.pack.size);
  }
  return out;
}

v2::UploadedObjectReference uploaded_ref_to_pb(const UploadedRef& ref) {
  v2::UploadedObjectReference out;
  out.set_object_key(ref.object_key);
  out.set_hash(ref.hash);
  out.set_content_size(ref.size);
  out.set_kind(ref.is_pack ? v2::OBJECT_KIND_PACK : v2::OBJECT_KIND_CONTENT);
  return out;
}

}  // namespace zorbe::volume
