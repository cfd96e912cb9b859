// The check that maps a volume path below the download directory, over
// arbitrary paths.
//
// Properties: a path is refused exactly when it starts with '/', holds a
// NUL byte or has a ".." component, and the refusal quotes it; an accepted
// path is relative, made of the input's components less the empty and "."
// ones, none of them "..", so joined to a directory it stays inside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "zorbe/volume/client.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> kept;
  bool escapes = input.starts_with('/') || input.find('\0') != std::string_view::npos;
  for (std::size_t pos = 0; pos <= input.size();) {
    std::size_t end = input.find('/', pos);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view part = input.substr(pos, end - pos);
    pos = end + 1;
    if (part == "..") escapes = true;
    if (!part.empty() && part != ".") kept.push_back(part);
  }

  auto got = zorbe::volume::safe_relative_path(input);
  FUZZ_CHECK(got.has_value() == !escapes);
  if (!got) {
    FUZZ_CHECK(got.error().message() == "volume path escapes download directory: " + std::string(input));
    return 0;
  }
  FUZZ_CHECK(got->is_relative() && !got->has_root_path());
  std::size_t i = 0;
  for (const fs::path& component : *got) {
    FUZZ_CHECK(i < kept.size() && component.native() == kept[i]);
    ++i;
  }
  FUZZ_CHECK(i == kept.size());
  const fs::path base = "/download";
  const std::string joined = (base / *got).lexically_normal().native();
  FUZZ_CHECK(joined == "/download" || joined.starts_with("/download/"));
  return 0;
}
