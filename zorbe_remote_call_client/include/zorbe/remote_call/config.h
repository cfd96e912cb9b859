// RemoteCallClientConfig: the one value a remote-call client is built from,
// and ServiceAuthConfig, its optional service-authentication part. Plain
// records with public fields, no defaults of their own and no checks: every
// value is used as given and checked while connecting.
//
// Plain values; a config is moved into connect and used by one thread.
#ifndef ZORBE_REMOTE_CALL_CONFIG_H_
#define ZORBE_REMOTE_CALL_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorbe/platform/duration.h"
#include "zorbe/remote_call/metadata.h"

namespace zorbe::remote_call {

using platform::Duration;

struct ServiceAuthConfig {
  std::string auth_endpoint;
  // A secret: moved into wiped storage while connecting, never shown.
  std::string exchange_token;
  std::vector<int32_t> requested_permissions;
  std::optional<Duration> auth_rpc_timeout;     // unset: kDefaultAuthRpcTimeout, 10 s
  std::optional<Duration> auth_retry_interval;  // unset: kDefaultAuthRetryInterval, 30 s
};

struct RemoteCallClientConfig {
  std::string endpoint;
  // Scheme given to an endpoint without "://"; whether TLS settings are
  // prepared for one whose scheme is neither http nor https.
  bool use_tls = false;
  HeaderList metadata;
  std::optional<size_t> max_decoding_message_size;  // unset: 4 MiB
  std::optional<size_t> max_encoding_message_size;  // unset: no limit
  Duration initial_poll_delay;
  Duration max_poll_delay;
  double poll_backoff_multiplier = 1.0;
  std::optional<Duration> timeout;  // per-call limit of enqueue, poll and call_ipc
  std::optional<ServiceAuthConfig> service_auth;

  // `endpoint` unchanged when it holds "://", else with "https://" (use_tls)
  // or "http://" put in front.
  std::string normalized_endpoint() const;
};

// How an endpoint is reached. `prepare_tls` follows the text: "https://"
// prepares TLS settings, "http://" does not, anything else prepares them when
// use_tls. The connection follows the scheme alone (endpoint_uses_tls): TLS
// for https in any letter case, plaintext for every other scheme even when
// settings were prepared.
struct TlsChoice {
  bool prepare_tls = false;
  bool connect_with_tls = false;
};
TlsChoice choose_tls(const std::string& normalized_endpoint, bool use_tls);

// The use_tls of a caller that left it unset: false only for an endpoint
// that begins with "http://" (exact bytes); an endpoint without a scheme,
// or with its scheme in capitals, gets true.
bool default_use_tls(std::string_view endpoint);

}  // namespace zorbe::remote_call

#endif  // ZORBE_REMOTE_CALL_CONFIG_H_
