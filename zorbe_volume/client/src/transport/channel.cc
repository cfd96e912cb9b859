/*
 * Keeps a name-to-id map behind one mutex and treats it as a shortcut: if a lookup runs out of
 * memory, the ref carries the name alone.
 */
#include "transport/channel.h"

#include <new>

namespace zorbe::volume {

v2::VolumeRef VolumeIds::ref(std::string_view name) const {
  v2::VolumeRef ref;
  ref.set_name(std::string(name));
  try {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(std::string(name)); it != ids_.end()) ref.set_volume_id(it->second);
  } catch (const std::bad_alloc&) {
    ref.clear_volume_id();
  }
  return ref;
}

void VolumeIds::store(std::string_view name, std::string_view volume_id) {
  if (name.empty() || volume_id.empty()) return;
  try {
    // Both copies are made before locking, so their allocation does not lengthen the time the
    // mutex is held.
    std::string key(name), value(volume_id);
    std::lock_guard lock(mutex_);
    ids_.insert_or_assign(std::move(key), std::move(value));
  } catch (const std::bad_alloc&) {
  }
}

void VolumeIds::evict(std::string_view name) {
  try {
    std::string key(name);
    std::lock_guard lock(mutex_);
    ids_.erase(key);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace zorbe::volume
