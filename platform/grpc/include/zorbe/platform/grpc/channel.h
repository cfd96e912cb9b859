// Endpoint URIs and channel construction for the gRPC clients.
//
// parse_endpoint_uri accepts "scheme://authority[/path][?query][#fragment]"
// with a non-empty host (registered name, IPv4 or bracketed IPv6) and an
// optional decimal port; anything else is not a usable endpoint. The path,
// query and fragment are checked for URI characters and otherwise ignored.
//
// make_grpc_channel builds a channel that keeps the transport's defaults
// except: no message size limits (callers apply their own), no retries, no
// HTTP proxy, a connection of its own (not shared with other channels of the
// process), and TLS when asked. TLS trusts the given PEM roots, normally
// those of read_trust_roots.
//
// All functions are thread-safe.
#ifndef ZORBE_PLATFORM_GRPC_CHANNEL_H_
#define ZORBE_PLATFORM_GRPC_CHANNEL_H_

#include <grpcpp/channel.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorbe::platform {

struct EndpointUri {
  std::string scheme;  // as written
  std::string host;    // without brackets for IPv6
  std::optional<uint16_t> port;
  bool ipv6 = false;

  // The scheme compared without regard to case.
  bool scheme_is(std::string_view name) const;
  // "host:port" as the transport wants it; `default_port` when none given.
  std::string target(uint16_t default_port) const;
};

std::optional<EndpointUri> parse_endpoint_uri(std::string_view text);

// Whether a channel to `endpoint` is encrypted. The scheme decides: https, in
// any letter case, is TLS and every other scheme is plaintext, so that a
// plaintext service named with grpc:// or http:// stays reachable.
// `without_scheme` decides only for an endpoint that has no "://".
bool endpoint_uses_tls(std::string_view endpoint, bool without_scheme);

struct GrpcChannelSettings {
  std::string target;                      // "host:port"
  bool tls = false;
  std::string trust_roots;                 // PEM, used when tls
  std::optional<std::string> user_agent;   // prefix of the transport's own
};

// Reads the PEM trust roots: the built-in root certificates
// (zorbe/platform/root_certificates.h) followed by the system store, which is
// the file named by SSL_CERT_FILE when that variable is set, else the
// system bundle, or nothing on a machine without one. A SSL_CERT_FILE that
// cannot be read or holds no certificate is an error, a short description
// without file contents.
std::expected<std::string, std::string> read_trust_roots();

std::shared_ptr<::grpc::Channel> make_grpc_channel(const GrpcChannelSettings& settings);

}  // namespace zorbe::platform

#endif  // ZORBE_PLATFORM_GRPC_CHANNEL_H_
