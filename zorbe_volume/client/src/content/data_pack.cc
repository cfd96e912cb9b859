/*
 * Collects members into one contiguous body and seals them behind a CBOR header. Each append
 * copies bytes to the end of the body, records hash, offset and length, and adds that entry's
 * encoded size to a running total. The size queries rely on that total matching what sealing
 * writes, so the size formulas and the encoder must change together. Sealing sorts the entries,
 * writes header and body into one buffer, hashes it, and leaves the builder empty.
 */
#include "content/data_pack.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace zorbe::volume {
namespace {

// Entry lengths are stored in 32 bits, so append and fits both turn away anything longer before
// the narrowing cast.
constexpr std::uint64_t kMaxMemberLen = std::numeric_limits<std::uint32_t>::max();

// Map head, "hash" key, byte-string head and 32 bytes, "length" key,
// "offset" key; the two values' heads come on top.
std::uint64_t entry_size(std::uint64_t len, std::uint64_t offset) {
  // 54 = 1 (map head) + 5 ("hash") + 2 + 32 (byte string) + 7 ("length") + 7 ("offset"). A 5-byte
  // member at offset 0 takes 54 + 1 + 1 = 56.
  return 54 + cbor_head_len(len) + cbor_head_len(offset);
}

void put_text(platform::Bytes& out, std::string_view text) {
  write_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// The sort in seal and the search in entry_for share this order; if they differed, lookups would
// miss entries that are present.
bool hash_less(const Hash32& a, const Hash32& b) { return a < b; }

}  // namespace

void write_head(platform::Bytes& out, std::uint8_t major, std::uint64_t value) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  auto big_endian = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Values up to 23 sit in the head byte itself; 24 to 27 there announce 1, 2, 4 or 8 following
  // bytes. Major 2 with value 32 gives 0x58 0x20.
  if (value <= 23) {
    out.push_back(static_cast<std::uint8_t>(m + value));
  } else if (value <= 0xFF) {
    out.push_back(m + 24);
    big_endian(1);
  } else if (value <= 0xFFFF) {
    out.push_back(m + 25);
    big_endian(2);
  } else if (value <= 0xFFFFFFFF) {
    out.push_back(m + 26);
    big_endian(4);
  } else {
    out.push_back(m + 27);
    big_endian(8);
  }
}

// Its thresholds must mirror the branches of write_head, or the computed sizes drift from the
// bytes written.
std::uint64_t cbor_head_len(std::uint64_t value) {
  if (value < 24) return 1;
  if (value < 0x100) return 2;
  if (value < 0x10000) return 3;
  if (value < 0x100000000ull) return 5;
  return 9;
}

std::optional<DataPackEntry> SealedDataPack::entry_for(const Hash32& hash) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), hash,
                             [](const DataPackEntry& e, const Hash32& h) { return hash_less(e.hash, h); });
  // The search yields the first entry not below the hash, which may be a different, larger one.
  if (it == entries.end() || it->hash != hash) return std::nullopt;
  return *it;
}

std::size_t DataPackBuilder::HashOf::operator()(const Hash32& h) const noexcept {
  // The key is already a cryptographic hash; its first bytes spread well.
  std::size_t out;
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

VolumeResult<void> DataPackBuilder::append(const Hash32& hash, std::span<const std::uint8_t> bytes) {
  // A repeated hash counts as success and adds nothing; the bytes are not compared.
  if (member_hashes_.contains(hash)) return {};
  if (bytes.size() > kMaxMemberLen) {
    return std::unexpected(VolumeClientError::transport("pack member exceeds u32 length"));
  }
  const std::uint64_t old = body_.size();
  try {
    // resize and memcpy: the library's range insert copies byte by byte.
    body_.resize(old + bytes.size());
    if (!bytes.empty()) std::memcpy(body_.data() + old, bytes.data(), bytes.size());
    entries_.push_back(DataPackEntry{hash, old, static_cast<std::uint32_t>(bytes.size())});
    member_hashes_.insert(hash);
  } catch (...) {
    // Leave the builder as it was.
    body_.resize(old);
    // The entry is dropped only if its push had succeeded, which the matching hash and offset
    // show.
    if (!entries_.empty() && entries_.back().hash == hash && entries_.back().offset == old) entries_.pop_back();
    member_hashes_.erase(hash);
    return std::unexpected(VolumeClientError::transport(
        std::format("cannot allocate {} bytes for a pack member", bytes.size())));
  }
  // Counted last, after everything that can throw, so a failed append has no total to undo.
  entries_cbor_len_ += entry_size(bytes.size(), old);
  return {};
}

bool DataPackBuilder::fits(std::uint64_t len, std::uint64_t max) const {
  if (len > kMaxMemberLen) return false;
  const std::uint64_t n = entries_.size();
  const std::uint64_t b = body_.size();
  // Every term is far below 2^64: len < 2^32 and the builder holds what
  // memory allowed.
  const std::uint64_t sealed = 32 + cbor_head_len(n + 1) + entries_cbor_len_ + entry_size(len, b) +
                               cbor_head_len(b + len) + b + len;
  return sealed <= max;
}

std::uint64_t DataPackBuilder::sealed_len() const {
  // 32 = 8 (magic and header length) + 1 (map head) + 8 ("entries") + 15 ("total_body_len"). One
  // 5-byte member gives 32 + 1 + 56 + 1 + 5 = 95.
  return 32 + cbor_head_len(entries_.size()) + entries_cbor_len_ + cbor_head_len(body_.size()) + body_.size();
}

DataPackBuilder::DataPackBuilder(platform::Bytes body) : body_(std::move(body)) { body_.clear(); }

SealedDataPack DataPackBuilder::seal() && {
  return std::move(*this).seal({}, [](platform::Bytes bytes) { return platform::share_bytes(std::move(bytes)); });
}

SealedDataPack DataPackBuilder::seal(platform::Bytes out, const std::function<SharedBytes(platform::Bytes)>& share) && {
  // Only the entries move; the body stays in append order, and the offsets still point at the
  // right bytes.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const DataPackEntry& a, const DataPackEntry& b) { return hash_less(a.hash, b.hash); });

  platform::Bytes header;
  header.reserve(static_cast<std::size_t>(sealed_len() - 8 - body_.size()));
  header.push_back(0xA2);
  put_text(header, "entries");
  write_head(header, 4, entries_.size());
  for (const DataPackEntry& e : entries_) {
    header.push_back(0xA3);
    put_text(header, "hash");
    write_head(header, 2, e.hash.size());
    header.insert(header.end(), e.hash.begin(), e.hash.end());
    put_text(header, "length");
    write_head(header, 0, e.length);
    put_text(header, "offset");
    write_head(header, 0, e.offset);
  }
  put_text(header, "total_body_len");
  write_head(header, 0, body_.size());

  const std::uint64_t h = header.size();
  out.clear();
  out.reserve(static_cast<std::size_t>(8 + h + body_.size()));
  out.insert(out.end(), {'X', 'V', 'N', '1'});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  platform::append_bytes(out, header);
  platform::append_bytes(out, body_);

  SealedDataPack sealed;
  sealed.hash = blake3_hash(out);
  // Shifted only after the header is written, since the header's own length depends on how its
  // offsets encode. With one 5-byte member h is 82, so offset 0 becomes 90.
  for (DataPackEntry& e : entries_) e.offset += h + 8;
  sealed.entries = std::move(entries_);
  sealed.bytes = share(std::move(out));
  // Clearing keeps the capacity, which take_body can then hand to the next builder.
  body_.clear();
  member_hashes_ = {};
  entries_cbor_len_ = 0;
  return sealed;
}

}  // namespace zorbe::volume
