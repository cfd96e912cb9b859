/*
 * Cuts the upserts, then the removes, into runs of at most kMaxDeltasPerFrame entries, builds one
 * CommitDeltasObject per run and appends each to one buffer through append_frame, which puts the
 * varint length in front.
 */
#include "zorbe/protos/change_list.h"

#include <algorithm>

#include "zorbe/protos/codec.h"

namespace zorbe::protos {
namespace {

using zorbe::volume::v2::CommitDeltasObject;

void append_frame(platform::Bytes& out, const CommitDeltasObject& frame) {
  // ByteSizeLong also caches the nested sizes that append_encoding serializes from, so the frame
  // must not change between these calls.
  const std::size_t size = frame.ByteSizeLong();
  append_varint(out, size);
  append_encoding(out, frame, size);
}

}  // namespace

platform::Bytes encode_path_intent_frames(std::vector<zorbe::volume::v2::PathFileDelta> upserts,
                                          std::vector<zorbe::volume::v2::PathRemoveDelta> removes) {
  platform::Bytes out;
  for (std::size_t at = 0; at < upserts.size(); at += kMaxDeltasPerFrame) {
    CommitDeltasObject frame;
    auto* list = frame.mutable_path_deltas()->mutable_upserts();
    const std::size_t stop = std::min(upserts.size(), at + kMaxDeltasPerFrame);
    list->Reserve(static_cast<int>(stop - at));
    for (std::size_t i = at; i < stop; ++i) *list->Add() = std::move(upserts[i]);
    append_frame(out, frame);
  }
  for (std::size_t at = 0; at < removes.size(); at += kMaxDeltasPerFrame) {
    CommitDeltasObject frame;
    auto* list = frame.mutable_path_deltas()->mutable_removes();
    const std::size_t stop = std::min(removes.size(), at + kMaxDeltasPerFrame);
    list->Reserve(static_cast<int>(stop - at));
    for (std::size_t i = at; i < stop; ++i) *list->Add() = std::move(removes[i]);
    append_frame(out, frame);
  }
  // Moving entries out leaves both vectors at their old length, so this still tests the input.
  // Without this frame an empty list would encode to no bytes at all.
  if (upserts.empty() && removes.empty()) {
    CommitDeltasObject frame;
    frame.mutable_path_deltas();
    append_frame(out, frame);
  }
  return out;
}

}  // namespace zorbe::protos
