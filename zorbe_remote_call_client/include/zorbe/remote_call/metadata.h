// Request metadata of the remote-call client: the rules every key and value
// must satisfy, and the map that one request carries.
//
// Keys are stored in lower case with at most one value per key. Binary keys
// ("-bin") are refused. Beyond the rules of the text protocol, keys and values
// are also held to what the gRPC transport can put on the wire (keys made of
// 0-9 a-z _ . - once lower-cased, values of printable ASCII), because the
// transport aborts the process on anything else; such pairs are refused with
// the same errors instead.
//
// MetadataMap is a plain value; a map is used by one thread at a time.
#ifndef ZORBE_REMOTE_CALL_METADATA_H_
#define ZORBE_REMOTE_CALL_METADATA_H_

#include <expected>
#include <string>
#include <string_view>

#include "zorbe/platform/headers.h"
#include "zorbe/remote_call/error.h"

namespace zorbe::remote_call {

using platform::HeaderList;

class MetadataMap {
 public:
  // Sets `key` (already lower case and valid) to `value`, replacing any value
  // held under it.
  void set(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  const HeaderList& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  HeaderList entries_;  // insertion order; keys unique
};

// Checks `key` then `value`; on success inserts the pair under the lower-cased
// key, replacing every earlier value of that key. On failure `map` is unchanged
// and the error names the key exactly as given (never the value).
std::expected<void, RemoteCallError> insert_metadata(MetadataMap& map, std::string key,
                                                     std::string value);

// Builds a map from `pairs` in order; the first invalid pair ends it.
std::expected<MetadataMap, RemoteCallError> metadata_map(const HeaderList& pairs);

// Keys that the transport writes itself; pairs under them are accepted but
// never sent.
bool is_transport_reserved_key(std::string_view lower_key);

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_METADATA_H_
