// Byte buffers shared between requests: a request body is built once and
// every send (retries included) takes a shared handle to the same bytes.
//
// A SharedBytes is immutable once shared; any thread may read it.

#ifndef ZORBE_PLATFORM_BYTES_H_
#define ZORBE_PLATFORM_BYTES_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zorbe::platform {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

inline SharedBytes share_bytes(std::string_view text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

inline std::string_view as_text(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_BYTES_H_
