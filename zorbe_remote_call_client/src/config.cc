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
  auto uri = platform::parse_endpoint_uri(normalized_endpoint);
  bool https = uri && uri->scheme_is("https");
  bool http = uri && uri->scheme_is("http");
  choice.connect_with_tls = https || (choice.prepare_tls && !http);
  return choice;
}

}  // namespace zorbe::remote_call
