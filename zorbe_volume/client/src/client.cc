// VolumeClient, the facade (contract in zorbe/volume/client.h): its
// construction, its parts and the helpers callers build requests with.
// The operations are defined beside the layers that do their work:
// operations/operations.cc (plain calls), commit.cc, upload_engine.cc,
// download.cc and to_disk.cc.

#include "zorbe/volume/client.h"

#include <memory>
#include <utility>

#include "operations/author.h"
#include "operations/operations.h"
#include "transport/channel.h"

namespace zorbe::volume {

VolumeClient::VolumeClient(std::string base_url, BearerSession session)
    : VolumeClient(std::move(base_url), std::move(session), HttpTransport()) {}

VolumeClient::VolumeClient(std::string base_url, BearerSession session, HttpTransport transport)
    : channel_(std::make_shared<const Channel>(Channel{std::move(base_url), std::move(session), std::move(transport),
                                                       std::make_shared<VolumeIds>()})),
      commit_author_(std::make_shared<CommitAuthor>()) {}

VolumeClient VolumeClient::clone_with_transport(HttpTransport transport) const {
  VolumeClient copy = *this;
  copy.channel_ = std::make_shared<const Channel>(
      Channel{channel_->base_url, channel_->session, std::move(transport), channel_->volume_ids});
  return copy;
}

const HttpTransport& VolumeClient::transport() const { return channel_->transport; }

v2::VolumeRef VolumeClient::volume_ref(std::string_view name) const { return channel_->volume_ids->ref(name); }

const Channel& channel_of(const VolumeClient& client) { return *client.channel_; }

CommitAuthor& commit_author_of(const VolumeClient& client) { return *client.commit_author_; }

std::optional<v2::VersionSelector> version_selector(std::optional<std::uint64_t> version_id,
                                                    std::optional<std::string> ref_name) {
  if (version_id.has_value() == ref_name.has_value()) return std::nullopt;
  v2::VersionSelector selector;
  if (version_id) {
    selector.set_version_id(*version_id);
  } else {
    selector.set_ref_name(std::move(*ref_name));
  }
  return selector;
}

}  // namespace zorbe::volume
