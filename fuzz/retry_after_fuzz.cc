// "retry-after" values from arbitrary bytes, alone and among headers.
//
// Properties: a value is read only from blanks around decimal digits, and
// is that many whole seconds; the first retry-after header decides.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "zorbe/platform/headers.h"
#include "transport/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto wait = zorbe::volume::parse_retry_after(value);
  if (wait) {
    FUZZ_CHECK(wait->subsec_nanos() == 0);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    FUZZ_CHECK(first != std::string_view::npos);
    const std::string_view digits = value.substr(first, last - first + 1);
    FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string_view::npos);
  }
  zorbe::platform::HeaderList headers{{"Content-Type", "application/proto"},
                                      {"Retry-After", std::string(value)},
                                      {"retry-after", "7"}};
  FUZZ_CHECK(zorbe::volume::retry_after(headers) == wait);
  return 0;
}
