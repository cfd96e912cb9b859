/*
 * Completes an endpoint with a URL scheme and works out from it whether TLS is needed; a scheme
 * already in the endpoint wins over use_tls when prepare_tls is chosen.
 */
#include "zorbe/remote_call/config.h"

#include "zorbe/platform/grpc/channel.h"

namespace zorbe::remote_call {

std::string RemoteCallClientConfig::normalized_endpoint() const {
  if (endpoint.find("://") != std::string::npos) return endpoint;
  return (use_tls ? "https://" : "http://") + endpoint;
}

TlsChoice choose_tls(const std::string& normalized_endpoint, bool use_tls) {
  TlsChoice choice;
  if (normalized_endpoint.starts_with("https://")) {
    choice.prepare_tls = true;
  } else if (normalized_endpoint.starts_with("http://")) {
    choice.prepare_tls = false;
  } else {
    choice.prepare_tls = use_tls;
  }
  choice.connect_with_tls = platform::endpoint_uses_tls(normalized_endpoint, use_tls);
  return choice;
}

bool default_use_tls(std::string_view endpoint) { return !endpoint.starts_with("http://"); }

}  // namespace zorbe::remote_call
