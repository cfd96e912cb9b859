/*
 * Checks header pairs and gathers them into a map that holds one value per key. insert_metadata()
 * validates the key, then the value, and touches the map only when both pass. metadata_map() runs
 * a whole list through it and gives up at the first bad pair, so a caller gets a complete map or
 * an error.
 */
#include "zorbe/remote_call/metadata.h"

#include <array>
#include <optional>

#include "zorbe/platform/text.h"
#include "zorbe/platform/try.h"

namespace zorbe::remote_call {
namespace {

constexpr std::string_view kInvalidKey = "invalid gRPC metadata key name";
constexpr std::string_view kInvalidValue = "failed to parse metadata value";
constexpr size_t kMaxKeyLength = 65535;

// What the gRPC transport accepts in a key once lower-cased.
bool is_transport_key_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Returns the lower-cased key, or nothing when the key is refused.
std::optional<std::string> normalise_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return std::nullopt;
  std::string lower;
  lower.reserve(key.size());
  for (unsigned char c : key) {
    // The HTTP token check comes first, then the narrower transport check: '!' is a token
    // character but is refused by the second.
    if (!platform::is_http_token_char(c)) return std::nullopt;
    auto l = static_cast<unsigned char>(platform::ascii_lower(static_cast<char>(c)));
    if (!is_transport_key_char(l)) return std::nullopt;
    lower.push_back(static_cast<char>(l));
  }
  // gRPC reserves this suffix for binary values, while this map takes printable text. Testing the
  // lower-cased form also catches "-BIN".
  if (lower.ends_with("-bin")) return std::nullopt;
  return lower;
}

}  // namespace

// Keys are compared exactly, so callers must pass them lower-cased; insert_metadata() does. A
// repeated key keeps its place and takes the new value.
void MetadataMap::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* MetadataMap::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Exact comparison: "User-Agent" is not recognised until it has been lower-cased.
bool is_transport_reserved_key(std::string_view lower_key) {
  static constexpr std::array<std::string_view, 6> kReserved = {
      "te", "user-agent", "content-type", "grpc-message", "grpc-message-type", "grpc-status"};
  for (auto reserved : kReserved) {
    if (lower_key == reserved) return true;
  }
  return false;
}

std::expected<void, RemoteCallError> insert_metadata(MetadataMap& map, std::string key,
                                                     std::string value) {
  // The result is a separate string, so the errors below can still report the key as the caller
  // spelled it.
  auto lower = normalise_key(key);
  if (!lower) {
    return std::unexpected(
        RemoteCallError::invalid_metadata_key(std::move(key), std::string(kInvalidKey)));
  }
  if (!platform::is_printable_ascii(value)) {
    return std::unexpected(
        RemoteCallError::invalid_metadata_value(std::move(key), std::string(kInvalidValue)));
  }
  map.set(std::move(*lower), std::move(value));
  return {};
}

std::expected<MetadataMap, RemoteCallError> metadata_map(const HeaderList& pairs) {
  MetadataMap map;
  for (const auto& [key, value] : pairs) {
    ZORBE_TRY(inserted, insert_metadata(map, key, value));
  }
  return map;
}

}  // namespace zorbe::remote_call
