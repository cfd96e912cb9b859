// In-memory stand-ins for the content router's two interfaces, recording
// what the planners did: every read and every put_objects call, and the
// peak number of each in progress at once. Delays and failures are chosen
// per call so that tests can reorder completions and inject faults.
//
// Everything runs on the test operation's strand; the counters need no
// locking but are atomics so that a test may read them from its thread.
#ifndef ZORBE_VOLUME_CLIENT_TESTS_CONTENT_FAKES_H_
#define ZORBE_VOLUME_CLIENT_TESTS_CONTENT_FAKES_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "transport/errors.h"
#include "content/types.h"

namespace zorbe::volume {

struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    const int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
  void leave() { --now; }
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  asio::awaitable<VolumeResult<SharedBytes>> read_chunk(Slice slice) const override {
    std::optional<platform::SemaphorePermit> permit;
    if (permits) permit.emplace(*co_await permits->acquire());
    gauge.enter();
    struct Leave {
      Gauge& g;
      ~Leave() { g.leave(); }
    } leave{gauge};
    {
      std::lock_guard lock(mu_);
      reads.push_back(slice);
    }
    if (delay_ms) co_await platform::sleep(platform::Duration::from_millis(delay_ms(slice)));
    if (fail_at && *fail_at == slice.offset) {
      co_return std::unexpected(VolumeClientError::transport("read failed at " + std::to_string(slice.offset)));
    }
    co_return platform::share_bytes(std::string_view(bytes_).substr(slice.offset, slice.len));
  }

  std::function<std::uint64_t(Slice)> delay_ms;
  std::optional<std::uint64_t> fail_at;
  std::shared_ptr<platform::Semaphore> permits;
  mutable Gauge gauge;
  mutable std::vector<Slice> reads;

 private:
  std::string bytes_;
  mutable std::mutex mu_;
};

// A source with a way of its own to read and hash, as a local file has: the
// planners must take it (read_into); read_chunk refuses.
class OwnWaySource final : public ByteSource {
 public:
  explicit OwnWaySource(std::string bytes) : bytes_(std::move(bytes)) {}

  asio::awaitable<VolumeResult<SharedBytes>> read_chunk(Slice) const override {
    co_return std::unexpected(VolumeClientError::transport("read_chunk bypassed read_into"));
  }
  asio::awaitable<VolumeResult<ReadChunk>> read_into(Slice slice, ReadOptions options) const override {
    ++calls;
    const std::string_view part = std::string_view(bytes_).substr(slice.offset, slice.len);
    platform::Bytes buffer = options.buffers ? options.buffers->take(part.size()) : platform::Bytes();
    buffer.assign(part.begin(), part.end());
    ReadChunk out;
    if (options.hash) hash_read_bytes(buffer, slice.offset, options.tree && with_tree, out);
    out.data = options.buffers ? options.buffers->share(std::move(buffer)) : platform::share_bytes(std::move(buffer));
    co_return out;
  }

  mutable std::atomic<int> calls{0};
  // Off: the source leaves out the chunks' parts of the hash tree.
  bool with_tree = true;

 private:
  std::string bytes_;
};

class RecordingSink final : public ContentSink {
 public:
  asio::awaitable<VolumeResult<std::vector<LandedObject>>> put_objects(std::vector<PlannedObject> objects) override {
    std::optional<platform::SemaphorePermit> permit;
    if (permits) permit.emplace(*co_await permits->acquire());
    if (on_call) on_call(objects);
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = calls.size();
      calls.push_back(objects);
      if (!keep_data) {
        for (PlannedObject& o : calls.back()) o.data.reset();
      }
    }
    gauge.enter();
    struct Leave {
      Gauge& g;
      ~Leave() { g.leave(); }
    } leave{gauge};
    if (delay_ms) co_await platform::sleep(platform::Duration::from_millis(delay_ms(index, objects)));
    if ((fail_call && *fail_call == index) || (fail_when && fail_when(objects))) {
      co_return std::unexpected(VolumeClientError::transport("put failed on call " + std::to_string(index)));
    }
    std::vector<LandedObject> landed;
    for (const PlannedObject& o : objects) landed.push_back(LandedObject{landed_prefix + o.key, already_exists});
    {
      std::lock_guard lock(mu_);
      finished.push_back(index);
    }
    co_return landed;
  }

  std::function<std::uint64_t(std::size_t, const std::vector<PlannedObject>&)> delay_ms;
  std::optional<std::size_t> fail_call;
  std::function<bool(const std::vector<PlannedObject>&)> fail_when;
  // Sees every call's objects as it arrives (e.g. to keep some of them).
  std::function<void(const std::vector<PlannedObject>&)> on_call;
  std::string landed_prefix;
  bool already_exists = false;
  // Off: recorded calls let go of the objects' bytes once answered.
  bool keep_data = true;
  std::shared_ptr<platform::Semaphore> permits;
  Gauge gauge;
  std::vector<std::vector<PlannedObject>> calls;
  std::vector<std::size_t> finished;

 private:
  std::mutex mu_;
};

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_TESTS_CONTENT_FAKES_H_
