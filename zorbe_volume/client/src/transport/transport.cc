/*
 * Builds the HTTP transport around a new or a given client and, on request, attaches a semaphore
 * sized for signed-URL requests.
 */
#include "zorbe/volume/transport.h"

#include <exception>
#include <format>

namespace zorbe::volume {

HttpTransport::HttpTransport() : client_(platform::HttpClient::create()) {}

HttpTransport::HttpTransport(std::shared_ptr<platform::HttpClient> client)
    : client_(std::move(client)) {}

VolumeResult<HttpTransport> HttpTransport::with_signed_url_concurrency(HttpTransport transport,
                                                                       std::uint64_t n) {
  // Zero becomes one permit, since a semaphore without permits would let no holder in.
  std::uint64_t permits = n == 0 ? 1 : n;
  if (permits > platform::Semaphore::kMaxPermits) {
    return std::unexpected(VolumeClientError::transport(std::format(
        "signed-URL concurrency {} exceeds the maximum of {}", n, platform::Semaphore::kMaxPermits)));
  }
  try {
    // Set on the by-value parameter, so a transport the caller copied in keeps the limiter it had,
    // also when this fails.
    transport.limiter_ = std::make_shared<platform::Semaphore>(static_cast<std::size_t>(permits));
    // The semaphore clamps silently; the check above keeps n from shrinking.
  } catch (const std::exception& e) {
    return std::unexpected(VolumeClientError::transport(
        std::format("signed-URL limiter could not be created: {}", e.what())));
  }
  return transport;
}

}  // namespace zorbe::volume
