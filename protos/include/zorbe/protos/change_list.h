// The stored change list of a large commit.
//
// A change list is a plain concatenation of frames with no header, count or
// trailer. Each frame is the varint length of one encoded CommitDeltasObject
// followed by that message, its `path_deltas` member set to a PathDeltaList
// holding either only upserts or only removes. Upserts come first, in their
// order, at most kMaxDeltasPerFrame to a frame; then the removes the same
// way. A list with neither is one frame holding an empty PathDeltaList.
// Readers take a length, then that many bytes, until the object ends.
//
// Pure functions; safe from any thread.
#ifndef ZORBE_PROTOS_CHANGE_LIST_H_
#define ZORBE_PROTOS_CHANGE_LIST_H_

#include <cstddef>
#include <string>
#include <vector>

#include "zorbe/platform/bytes.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::protos {

inline constexpr std::size_t kMaxDeltasPerFrame = 1000;

// The change list's bytes. The entries are moved into their frames
// unchanged. Never fails.
platform::Bytes encode_path_intent_frames(std::vector<zorbe::volume::v2::PathFileDelta> upserts,
                                          std::vector<zorbe::volume::v2::PathRemoveDelta> removes);

}  // namespace zorbe::protos

#endif  // ZORBE_PROTOS_CHANGE_LIST_H_
