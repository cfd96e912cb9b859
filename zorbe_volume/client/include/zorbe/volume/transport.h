// HttpTransport: the HTTP side of a VolumeClient.
//
// One transport (the HTTP client with its connection pool, and the
// signed-URL limiter) serves every request of a client: Connect calls, the
// who-am-i lookup, signed object-store GETs and PUTs and ranged reads of
// remote upload sources. Copies of a transport share both. What one request
// does with it is the client's own business (src/transport/exchange.h).
//
// Thread safety: a transport is never changed after construction; copies
// may be used from any number of threads at once.

#ifndef ZORBE_VOLUME_TRANSPORT_H_
#define ZORBE_VOLUME_TRANSPORT_H_

#include <cstdint>
#include <memory>

#include "zorbe/platform/bytes.h"
#include "zorbe/platform/headers.h"
#include "zorbe/platform/http_client.h"
#include "zorbe/platform/sync.h"
#include "zorbe/volume/error.h"

namespace zorbe::volume {

using platform::Bytes;
using platform::HeaderList;
using platform::SharedBytes;

class HttpTransport {
 public:
  // A transport with a new HTTP client and no signed-URL limit. The client
  // starts its thread on the first request; a failure to do so fails that
  // request.
  HttpTransport();
  explicit HttpTransport(std::shared_ptr<platform::HttpClient> client);

  // `transport` with a new limiter of max(n, 1) permits in place of any
  // previous one: at most that many object-store requests of the clients
  // on it are under way at once. The HTTP client stays shared. Fails with
  // kTransport when n is above the semaphore's maximum permit count.
  static VolumeResult<HttpTransport> with_signed_url_concurrency(HttpTransport transport,
                                                                 std::uint64_t n);

  const std::shared_ptr<platform::HttpClient>& client() const { return client_; }
  // Null without a limit.
  const std::shared_ptr<platform::Semaphore>& signed_url_limiter() const { return limiter_; }

 private:
  std::shared_ptr<platform::HttpClient> client_;
  std::shared_ptr<platform::Semaphore> limiter_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_TRANSPORT_H_
