// Response heads from arbitrary bytes, cut into lines at each "\n" (kept)
// as the HTTP client hands them over.
//
// Properties: nothing but std::bad_alloc escapes; the status has at most
// three digits; a head is complete only after a final status; names hold
// no colon and values no leading blank.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "zorbe/platform/http_response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  zorbe::platform::HttpResponseHead head;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
    head.add_line(rest.substr(0, length));
    rest.remove_prefix(length);

    FUZZ_CHECK(head.status() >= 0 && head.status() <= 999);
    FUZZ_CHECK(!head.complete() || head.status() >= 200);
  }
  for (const auto& [name, value] : head.headers()) {
    FUZZ_CHECK(name.find(':') == std::string_view::npos);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t'));
  }
  return 0;
}
