/*
 * Turns endpoint text into a gRPC channel in steps that share no state. A strict parser splits the
 * text into scheme, host and optional port, and the result can be rendered as the host:port form
 * gRPC takes as a target. A separate check on the same text decides whether TLS applies, and
 * another function gathers the PEM roots that a TLS channel trusts. Channel creation combines
 * target, TLS choice and roots from its settings and does no parsing or file reading of its own.
 */
#include "zorbe/platform/grpc/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zorbe/platform/grpc/logging.h"
#include "zorbe/platform/root_certificates.h"
#include "zorbe/platform/text.h"

namespace zorbe::platform {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Characters of a registered name, userinfo, path, query or fragment, with
// the extra characters each allows; percent escapes must be complete.
bool all_uri_chars(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2
      // refuses it before text[i + 1] is read.
      if (i + 2 >= text.size() || !is_hex(static_cast<unsigned char>(text[i + 1])) ||
          !is_hex(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (is_unreserved(c) || is_sub_delim(c) || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool EndpointUri::scheme_is(std::string_view name) const {
  return ascii_iequals(scheme, name);
}

// The parser stores an IPv6 host without brackets, so they are put back here to keep its colons
// apart from the port: host "::1" with default port 443 gives "[::1]:443".
std::string EndpointUri::target(uint16_t default_port) const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port.value_or(default_port));
  return out;
}

std::optional<EndpointUri> parse_endpoint_uri(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  EndpointUri uri;
  uri.scheme = std::string(text.substr(0, sep));
  // Index 0 exists because an empty scheme was refused above.
  if (!is_alpha(static_cast<unsigned char>(uri.scheme[0]))) return std::nullopt;
  for (unsigned char c : uri.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Path, query and fragment are only validated; the result doesn't keep them.
  if (!all_uri_chars(tail, ":@/?#")) return std::nullopt;

  // Userinfo is checked and then dropped. Splitting at the last '@' means an earlier one lands in
  // the userinfo, where it is refused unless percent-encoded.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!all_uri_chars(authority.substr(0, at), ":")) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host_port = authority;
  std::string_view port_text;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = host_port.substr(1, close - 1);
    if (inner.empty()) return std::nullopt;
    // Checks the characters only, not the address's structure. '%' is not among them, so a zone
    // identifier is refused.
    for (unsigned char c : inner) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    uri.host = std::string(inner);
    uri.ipv6 = true;
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // With no colon, substr(0, npos) takes the whole text as host. In "a:b:80" the host becomes
    // "a:b", which the character check refuses, so a bare IPv6 address needs brackets.
    auto colon = host_port.rfind(':');
    std::string_view host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty() || !all_uri_chars(host, "")) return std::nullopt;
    uri.host = std::string(host);
  }
  if (!port_text.empty()) {
    // Five digits cap the value at 99999, so the sum can't overflow before the range check;
    // "00080" still passes as 80.
    if (port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (unsigned char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    uri.port = static_cast<uint16_t>(value);
  }
  return uri;
}

bool endpoint_uses_tls(std::string_view endpoint, bool without_scheme) {
  auto sep = endpoint.find("://");
  if (sep == std::string_view::npos) return without_scheme;
  return ascii_iequals(endpoint.substr(0, sep), "https");
}

std::expected<std::string, std::string> read_trust_roots() {
  std::string roots(builtin_root_certificates());
  std::string path;
  // A path set here replaces the search below, and failing to read it is an error, not a reason to
  // try the bundles.
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    static constexpr std::array<const char*, 4> kBundles = {
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    for (const char* candidate : kBundles) {
      if (std::ifstream(candidate).good()) {
        path = candidate;
        break;
      }
    }
    // A machine without a bundle still has the built-in roots.
    if (path.empty()) return roots;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read certificate file " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  std::string pem = contents.str();
  // Catches a file of the wrong kind early; the certificates themselves are not parsed here.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected("no certificate in " + path);
  }
  // The file's certificates add to the built-in roots and don't replace them.
  roots += pem;
  return roots;
}

std::shared_ptr<::grpc::Channel> make_grpc_channel(const GrpcChannelSettings& settings) {
  route_grpc_logging();
  ::grpc::ChannelArguments args;
  // -1 lifts gRPC's own size limits, so the per-call limits in call.cc decide and produce their
  // own status text.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Keeps this channel's connections from being shared with other channels to the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Connections go straight to the endpoint; proxy variables are for the
  // HTTP clients only.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (settings.user_agent) args.SetUserAgentPrefix(*settings.user_agent);
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (settings.tls) {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = settings.trust_roots;
    credentials = ::grpc::SslCredentials(options);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  // Creating the channel doesn't connect; grpc_connect or the first call triggers that, so an
  // unreachable endpoint shows up only then.
  return ::grpc::CreateCustomChannel(settings.target, credentials, args);
}

}  // namespace zorbe::platform
