// Channel: the client's line to the volume service, and all that the
// Connect call path (rpc.h) needs of a VolumeClient: the base URL, the
// session, the HTTP transport and the volume-id cache.
//
// The volume-id cache maps volume names to volume ids (client.h says how
// operations use it). No entry has an empty name or id; nothing expires.
// Its lock guards single lookups and updates only, never a suspension. An
// insert that runs out of memory leaves the map as it was (no half-made
// entry), so the cache never becomes unusable; such a failure just stores
// nothing.
//
// Thread safety: a channel is never changed after construction; the cache
// may be used from any number of threads at once.

#ifndef ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CHANNEL_H_
#define ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CHANNEL_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zorbe/volume/session.h"
#include "zorbe/volume/transport.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::volume {

class VolumeIds {
 public:
  // {volume_id: the cached id or "", name: `name`}.
  v2::VolumeRef ref(std::string_view name) const;
  // Stores name -> id, replacing an earlier id; ignored when either is
  // empty.
  void store(std::string_view name, std::string_view volume_id);
  void evict(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> ids_;
};

struct Channel {
  std::string base_url;
  BearerSession session;
  HttpTransport transport;
  // Shared with every client made by clone_with_transport.
  std::shared_ptr<VolumeIds> volume_ids;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TRANSPORT_CHANNEL_H_
