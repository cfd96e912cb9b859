// Data packs: one stored object carrying the bytes of several small files.
//
//   offset 0      "XVN1"
//   offset 4      H, the header length, u32 little-endian
//   offset 8      header: one CBOR map {"entries": [{"hash": 32 bytes,
//                 "length": u, "offset": u}, ...], "total_body_len": u}
//   offset 8 + H  body: each distinct member's bytes once, in append order
//
// Entries are sorted by hash (bytewise) and carry body-relative offsets in
// the header; SealedDataPack::entries carry offsets from the start of the
// object, which is what a reader's ranged request needs. CBOR heads are the
// shortest form. Nothing in the system parses a pack as a whole.
//
// DataPackBuilder keeps the encoded size of its entries up to date on every
// append, so `fits` answers the exact sealed size in constant time.
//
// Thread safety: a builder has one owner; a sealed pack is immutable.

#ifndef ZORBE_VOLUME_CLIENT_SRC_CONTENT_DATA_PACK_H_
#define ZORBE_VOLUME_CLIENT_SRC_CONTENT_DATA_PACK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "zorbe/platform/bytes.h"
#include "content/types.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

// Appends the CBOR head of `major` (0-7) with argument `value`.
void write_head(platform::Bytes& out, std::uint8_t major, std::uint64_t value);
// Its length: 1, 2, 3, 5 or 9 bytes.
std::uint64_t cbor_head_len(std::uint64_t value);

struct DataPackEntry {
  Hash32 hash{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const DataPackEntry&, const DataPackEntry&) = default;
};

struct SealedDataPack {
  std::vector<DataPackEntry> entries;  // sorted by hash, absolute offsets
  SharedBytes bytes;
  Hash32 hash{};  // BLAKE3 of bytes: the pack id

  // Binary search by hash; none when absent.
  std::optional<DataPackEntry> entry_for(const Hash32& hash) const;
};

class DataPackBuilder {
 public:
  DataPackBuilder() = default;
  // Builds the body in `body`'s memory (its contents are dropped), so a
  // buffer of an earlier pack serves again.
  explicit DataPackBuilder(platform::Bytes body);

  // Adds a member unless one with this hash is present. A member above
  // 4294967295 bytes is refused ("pack member exceeds u32 length") and
  // nothing changes.
  VolumeResult<void> append(const Hash32& hash, std::span<const std::uint8_t> bytes);

  // Whether the pack sealed after appending one more (new) member of `len`
  // bytes would be at most `max` bytes long.
  bool fits(std::uint64_t len, std::uint64_t max) const;

  // The exact length seal() would produce now.
  std::uint64_t sealed_len() const;

  SealedDataPack seal() &&;
  // Seals into `out`'s memory (its contents are dropped) and shares the
  // pack's bytes through `share`.
  SealedDataPack seal(platform::Bytes out, const std::function<SharedBytes(platform::Bytes)>& share) &&;
  // The body's memory once sealed, emptied, for the next builder.
  platform::Bytes take_body() && {
    body_.clear();
    return std::move(body_);
  }

  std::size_t entry_count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const platform::Bytes& body() const { return body_; }
  const std::vector<DataPackEntry>& entries() const { return entries_; }
  std::uint64_t entries_cbor_len() const { return entries_cbor_len_; }

 private:
  struct HashOf {
    std::size_t operator()(const Hash32& h) const noexcept;
  };

  platform::Bytes body_;
  std::vector<DataPackEntry> entries_;
  std::unordered_set<Hash32, HashOf> member_hashes_;
  std::uint64_t entries_cbor_len_ = 0;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_CONTENT_DATA_PACK_H_
