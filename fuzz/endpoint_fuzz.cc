// Endpoints and request metadata of the remote-call client from arbitrary
// bytes. The input is split at NUL bytes: the first part is the endpoint,
// the rest are metadata keys and values in turn.
//
// Properties: a parsed endpoint has a host and a target naming it; the
// connection is encrypted exactly for https; accepted metadata keys are
// lower case and values are printable, as the transport needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "zorbe/platform/grpc/channel.h"
#include "zorbe/platform/headers.h"
#include "zorbe/platform/text.h"
#include "zorbe/remote_call/config.h"
#include "zorbe/remote_call/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }

  for (bool use_tls : {false, true}) {
    zorbe::remote_call::RemoteCallClientConfig config;
    config.endpoint = parts[0];
    config.use_tls = use_tls;
    const std::string endpoint = config.normalized_endpoint();
    FUZZ_CHECK(endpoint.find("://") != std::string::npos);
    const auto tls = zorbe::remote_call::choose_tls(endpoint, use_tls);
    // The scheme alone decides: https in any letter case.
    std::string scheme = endpoint.substr(0, endpoint.find("://"));
    for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    FUZZ_CHECK(tls.connect_with_tls == (scheme == "https"));
    FUZZ_CHECK(!(scheme == "https" && endpoint.starts_with("https://")) || tls.prepare_tls);
    if (auto uri = zorbe::platform::parse_endpoint_uri(endpoint)) {
      FUZZ_CHECK(!uri->host.empty());
      const std::string target = uri->target(443);
      FUZZ_CHECK(target.find(uri->host) != std::string::npos);
    }
  }

  zorbe::platform::HeaderList pairs;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) pairs.emplace_back(parts[i], parts[i + 1]);
  if (auto map = zorbe::remote_call::metadata_map(pairs)) {
    for (const auto& [key, value] : map->entries()) {
      FUZZ_CHECK(!key.empty());
      FUZZ_CHECK(key.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz_.-") == std::string::npos);
      FUZZ_CHECK(zorbe::platform::is_printable_ascii(value));
    }
  } else {
    // The error names a key, never a value.
    FUZZ_CHECK(!map.error().to_string().empty());
  }
  return 0;
}
