// The target of every log line of the volume client (client.h: no URL
// query, token or header value is ever logged).

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_LOG_TARGET_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_LOG_TARGET_H_

#include <string_view>

namespace zorbe::volume {

inline constexpr std::string_view kLogTarget = "zorbe_volume_client";

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_LOG_TARGET_H_
