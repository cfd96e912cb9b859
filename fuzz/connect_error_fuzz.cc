// The Connect error of a non-2xx answer, read from an arbitrary body: the
// first two bytes are the HTTP status.
//
// Properties: the message is always valid UTF-8 (it becomes a Python
// string), and a field the scanner finds is valid UTF-8 too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "zorbe/platform/bytes.h"
#include "zorbe/platform/text.h"
#include "transport/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  zorbe::platform::Bytes bytes(body.begin(), body.end());
  const zorbe::volume::ConnectError error = zorbe::volume::parse_connect_error(status, bytes);
  FUZZ_CHECK(zorbe::platform::is_valid_utf8(error.message()));
  FUZZ_CHECK(zorbe::platform::is_valid_utf8(error.to_string()));
  for (std::string_view key : {"code", "message", ""}) {
    if (auto field = zorbe::volume::json_string_field(body, key)) FUZZ_CHECK(zorbe::platform::is_valid_utf8(*field));
  }
  return 0;
}
