#include <algorithm>
#include <chrono>
#include <deque>
#include <format>
#include <map>
#include <span>
#include <unordered_map>

#include <asio/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zorbe/platform/runtime.h"
#include "../native/local_files.h"
#include "buffer_pool.h"
#include "zorbe/volume/concurrency.h"
#include "zorbe/volume/router.h"

namespace zorbe::volume {
namespace {

// From this size on a member is hashed on the blocking pool, next to its
// read, so that several members hash at once while the planner packs.
// Below it the hand-over costs more than the hash.
constexpr std::uint64_t kPoolHashMinBytes = 64 * 1024;

// A member's bytes: shared when they came through ByteSource::read_chunk,
// owned (a buffer the planner hands out again once the member is packed)
// when a local file was read directly.
struct ReadMember {
  SharedBytes shared;
  platform::Bytes owned;
  Hash32 hash{};

  std::span<const std::uint8_t> bytes() const {
    return shared ? std::span<const std::uint8_t>(*shared) : std::span<const std::uint8_t>(owned);
  }
};

asio::awaitable<VolumeResult<ReadMember>> read_member(std::shared_ptr<const ByteSource> source, std::uint64_t size) {
  auto bytes = co_await source->read_chunk(Slice{0, size});
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  ReadMember out{std::move(*bytes), {}, {}};
  if (out.shared->size() >= kPoolHashMinBytes) {
    auto hashed = co_await platform::spawn_blocking([data = out.shared] { return blake3_hash(*data); });
    if (hashed) {
      out.hash = *hashed;
      co_return out;
    }
  }
  out.hash = blake3_hash(*out.shared);
  co_return out;
}

// A local file read whole and hashed in one job of the blocking pool, into
// `buffer` (a reused one keeps its memory): the same bytes and errors as
// read_chunk of the file, with one hand-over instead of three.
using LocalMemberJob = asio::awaitable<std::expected<VolumeResult<ReadMember>, platform::PlatformError>>;

asio::awaitable<VolumeResult<ReadMember>> await_local_member(LocalMemberJob job) {
  auto done = co_await std::move(job);
  if (!done) {
    co_return std::unexpected(
        VolumeClientError::transport(std::format("local file read task failed: {}", done.error().to_string())));
  }
  co_return std::move(*done);
}

std::optional<LocalMemberJob> start_local_member(const ByteSource& source, std::uint64_t size, platform::Bytes buffer) {
  const auto* upload = dynamic_cast<const UploadSource*>(&source);
  platform::Runtime* runtime = platform::Runtime::current();
  if (upload == nullptr || !upload->content().is_local() || runtime == nullptr) return std::nullopt;
  return runtime->spawn_blocking(
      [path = upload->content().local().path, size, buffer = std::move(buffer)]() mutable -> VolumeResult<ReadMember> {
        auto read = native::read_range_into(path, 0, size, buffer);
        if (!read) return std::unexpected(std::move(read.error()));
        ReadMember out;
        out.hash = blake3_hash(buffer);
        out.owned = std::move(buffer);
        return out;
      });
}

// Packs are sealed on the blocking pool (a copy and a hash of the whole
// pack) but handed to the sink in the order they were started: a sealed pack
// waits for the turn of its number, which passes on as each pack's sink call
// begins. Lives on the planner's strand.
struct SinkTurns {
  explicit SinkTurns(const asio::any_io_executor& ex) : passed(ex, std::chrono::steady_clock::time_point::max()) {}
  std::uint64_t next = 0;
  asio::steady_timer passed;
};

asio::awaitable<VolumeResult<PackPlan>> seal_and_upload(ContentSink& sink, DataPackBuilder builder,
                                                        std::vector<PackMember> members,
                                                        std::shared_ptr<SinkTurns> turns, std::uint64_t number,
                                                        std::shared_ptr<TransferBufferPool> buffers,
                                                        platform::Bytes out) {
  // The sealed pack goes back to the pool once sent, the body as soon as it
  // is copied: later packs are built and sealed in the same memory.
  auto sealed = co_await platform::spawn_blocking([builder = std::move(builder), buffers, out = std::move(out)]() mutable {
    SealedDataPack pack =
        std::move(builder).seal(std::move(out), [&](platform::Bytes bytes) { return buffers->share(std::move(bytes)); });
    buffers->give(std::move(builder).take_body());
    return pack;
  });
  if (!sealed) {
    co_return std::unexpected(VolumeClientError::transport(std::format("pack seal task failed: {}", sealed.error().to_string())));
  }
  while (turns->next != number) {
    co_await turns->passed.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "pack upload cancelled");
    }
  }
  // upload_pack runs up to its sink call before this coroutine suspends
  // again, so the next pack cannot overtake it.
  ++turns->next;
  turns->passed.cancel();
  co_return co_await upload_pack(sink, std::move(*sealed), std::move(members));
}

// One read or upload started by the planner. It runs as its own coroutine
// on the planner's strand; its completion handler records the outcome and
// wakes the planner.
template <class T>
struct Started {
  std::optional<VolumeResult<T>> result;
  bool done = false;
  std::uint64_t finished_at = 0;  // completion order, for the result order
  asio::cancellation_signal signal;
};

// The planner's wake-up: a timer that never expires, cancelled by each
// completion. Everything runs on one strand, so no completion slips in
// between a check and the wait that follows it.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer;
  std::uint64_t completions = 0;
};

template <class T>
void start(const asio::any_io_executor& ex, const std::shared_ptr<Wakeup>& wake,
           const std::shared_ptr<Started<T>>& slot, asio::awaitable<VolumeResult<T>> op) {
  auto body = [](asio::awaitable<VolumeResult<T>> op, std::shared_ptr<Started<T>> slot) -> asio::awaitable<void> {
    slot->result.emplace(co_await std::move(op));
  };
  asio::co_spawn(ex, body(std::move(op), slot),
                 asio::bind_cancellation_slot(slot->signal.slot(), [wake, slot](std::exception_ptr e) {
                   if (!slot->result) {
                     slot->result.emplace(std::unexpected(
                         e ? error_from_exception(e) : VolumeClientError::transport("operation ended without result")));
                   }
                   slot->done = true;
                   slot->finished_at = ++wake->completions;
                   wake->timer.cancel();
                 }));
}

class PackPlanner {
 public:
  PackPlanner(ContentSink& sink, std::vector<PackMemberSource>& members, PackSettings settings)
      : sink_(sink),
        members_(members),
        limit_(settings.limit),
        slots_(std::max<std::uint64_t>(settings.slots, 1)),
        // A sealed pack per upload slot and one being sealed, and as many
        // bodies: what the route holds at once anyway.
        pack_buffers_(std::make_shared<TransferBufferPool>(2 * (slots_ + 1))) {}

  asio::awaitable<VolumeResult<PackPlan>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    ex_ = co_await asio::this_coro::executor;
    wake_ = std::make_shared<Wakeup>(ex_);
    sink_turns_ = std::make_shared<SinkTurns>(ex_);
    std::optional<VolumeClientError> failure;
    try {
      failure = co_await plan();
    } catch (...) {
      failure.emplace(error_from_exception(std::current_exception()));
    }
    co_await drain();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "pack planning cancelled");
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::move(out_);
  }

 private:
  using Read = Started<ReadMember>;
  using Upload = Started<PackPlan>;

  asio::awaitable<void> wait() {
    wake_->timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void top_up_reads() {
    while (reads_.size() < slots_ && next_read_ < members_.size()) {
      const PackMemberSource& member = members_[next_read_++];
      auto slot = std::make_shared<Read>();
      reads_.push_back(slot);
      platform::Bytes buffer;
      if (!free_buffers_.empty()) {
        buffer = std::move(free_buffers_.back());
        free_buffers_.pop_back();
      }
      if (auto local = start_local_member(*member.source, member.size, std::move(buffer))) {
        start(ex_, wake_, slot, await_local_member(std::move(*local)));
      } else {
        start(ex_, wake_, slot, read_member(member.source, member.size));
      }
    }
  }

  // Takes the outcome of every finished upload in completion order; the
  // first failure among them ends the run.
  std::optional<VolumeClientError> harvest() {
    std::vector<std::shared_ptr<Upload>> finished;
    std::erase_if(uploads_, [&](const std::shared_ptr<Upload>& u) {
      if (!u->done) return false;
      finished.push_back(u);
      return true;
    });
    std::ranges::sort(finished, {}, &Upload::finished_at);
    for (auto& u : finished) {
      if (!*u->result) return std::move(u->result->error());
      PackPlan& plan = **u->result;
      std::ranges::move(plan.results, std::back_inserter(out_.results));
      std::ranges::move(plan.refs, std::back_inserter(out_.refs));
    }
    return std::nullopt;
  }

  // A pooled buffer with room for a whole pack, so that neither a body nor
  // a sealed pack grows out of it into fresh memory. Only a hint: a
  // reservation refused leaves the buffer to grow as it must.
  platform::Bytes pack_buffer() {
    platform::Bytes out = pack_buffers_->take();
    try {
      out.reserve(static_cast<std::size_t>(limit_));
    } catch (...) {
    }
    return out;
  }

  void seal_and_start() {
    DataPackBuilder full = std::move(builder_);
    builder_ = DataPackBuilder(pack_buffer());
    auto slot = std::make_shared<Upload>();
    uploads_.push_back(slot);
    start(ex_, wake_, slot,
          seal_and_upload(sink_, std::move(full), std::move(open_members_), sink_turns_, packs_started_++, pack_buffers_,
                          pack_buffer()));
    open_members_.clear();
  }

  asio::awaitable<std::optional<VolumeClientError>> plan() {
    if (!members_.empty()) builder_ = DataPackBuilder(pack_buffer());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      top_up_reads();
      for (;;) {
        if (auto e = harvest()) co_return e;
        if (reads_.front()->done) break;
        co_await wait();
        if (co_await is_cancelled()) co_return std::nullopt;
      }
      std::shared_ptr<Read> read = std::move(reads_.front());
      reads_.pop_front();
      top_up_reads();
      if (!*read->result) co_return std::move(read->result->error());
      ReadMember member = std::move(**read->result);
      read.reset();
      const Hash32 hash = member.hash;
      const std::span<const std::uint8_t> bytes = member.bytes();
      if (!builder_.empty() && !builder_.fits(bytes.size(), limit_)) {
        seal_and_start();
        for (;;) {
          if (auto e = harvest()) co_return e;
          if (uploads_.size() < slots_) break;
          co_await wait();
          if (co_await is_cancelled()) co_return std::nullopt;
        }
      }
      if (auto appended = builder_.append(hash, bytes); !appended) co_return std::move(appended.error());
      open_members_.push_back(PackMember{members_[i].path, hash, bytes.size()});
      // The member is copied into the pack: its buffer serves a later read.
      if (member.owned.capacity() > 0 && free_buffers_.size() < slots_) free_buffers_.push_back(std::move(member.owned));
    }
    if (!builder_.empty()) seal_and_start();
    for (;;) {
      if (auto e = harvest()) co_return e;
      if (uploads_.empty()) break;
      co_await wait();
      if (co_await is_cancelled()) co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  asio::awaitable<bool> is_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  // Cancels whatever still runs and waits until all of it has ended.
  asio::awaitable<void> drain() {
    for (auto& r : reads_) {
      if (!r->done) r->signal.emit(asio::cancellation_type::terminal);
    }
    for (auto& u : uploads_) {
      if (!u->done) u->signal.emit(asio::cancellation_type::terminal);
    }
    for (auto& r : reads_) {
      while (!r->done) co_await wait();
    }
    for (auto& u : uploads_) {
      while (!u->done) co_await wait();
    }
    reads_.clear();
    uploads_.clear();
  }

  ContentSink& sink_;
  std::vector<PackMemberSource>& members_;
  const std::uint64_t limit_;
  const std::size_t slots_;
  asio::any_io_executor ex_;
  std::shared_ptr<Wakeup> wake_;
  std::shared_ptr<SinkTurns> sink_turns_;
  std::uint64_t packs_started_ = 0;
  std::deque<std::shared_ptr<Read>> reads_;
  std::vector<platform::Bytes> free_buffers_;
  std::shared_ptr<TransferBufferPool> pack_buffers_;
  std::size_t next_read_ = 0;
  std::vector<std::shared_ptr<Upload>> uploads_;
  DataPackBuilder builder_;
  std::vector<PackMember> open_members_;
  PackPlan out_;
};

}  // namespace

PackSettings pack_settings(const UploadConfig& config) {
  return PackSettings{std::clamp<std::uint64_t>(config.max_pack_bytes, 1, kMaxObjectBytes),
                      std::max<std::uint64_t>(config.file_concurrency, 1)};
}

asio::awaitable<VolumeResult<PackPlan>> upload_pack(ContentSink& sink, SealedDataPack pack,
                                                    std::vector<PackMember> members) {
  const std::uint64_t pack_len = pack.bytes->size();
  if (pack_len > kMaxObjectBytes) {
    co_return std::unexpected(to_volume_error(ContentError::object_too_large(pack_len, kMaxObjectBytes)));
  }
  std::string hex = hash_hex(pack.hash);
  std::string key = content_object_key(hex);
  std::vector<PlannedObject> objects;
  objects.push_back(PlannedObject{key, hex, pack.bytes, true});
  auto landed = co_await sink.put_objects(std::move(objects));
  if (!landed) co_return std::unexpected(std::move(landed.error()));
  if (landed->empty()) co_return std::unexpected(to_volume_error(ContentError::missing_pack_entry()));
  const std::string& landed_key = landed->front().object_key;

  PackPlan out;
  out.results.reserve(members.size());
  for (PackMember& member : members) {
    auto entry = pack.entry_for(member.hash);
    if (!entry) co_return std::unexpected(to_volume_error(ContentError::missing_pack_entry()));
    out.results.emplace_back(std::move(member.path),
                             PlannedPacked{hash_hex(member.hash),
                                           PlannedPackEntry{landed_key, hex, entry->offset, entry->length}});
  }
  out.refs.push_back(UploadedRef{std::move(key), std::move(hex), pack_len, true});
  co_return out;
}

asio::awaitable<VolumeResult<PackPlan>> plan_pack_many(ContentSink& sink, std::vector<PackMemberSource> members,
                                                       PackSettings settings) {
  if (members.empty()) co_return PackPlan{};
  PackPlanner planner(sink, members, settings);
  // Its own coroutine thread, so that it can turn off throw-on-cancel and
  // always drain what it started before it unwinds.
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, planner.run(), asio::use_awaitable);
}

asio::awaitable<VolumeResult<std::vector<UploadedFile>>> pack_and_upload(
    std::vector<std::pair<UploadFile, std::uint64_t>> files, ContentSink& sink, const UploadConfig& config) {
  if (files.empty()) co_return std::vector<UploadedFile>{};
  std::unordered_map<std::string, std::optional<FileMetadata>> metadata;
  std::vector<PackMemberSource> members;
  members.reserve(files.size());
  for (auto& [file, size] : files) {
    metadata[file.path] = effective_metadata(file);
    members.push_back(PackMemberSource{file.path, std::make_shared<const UploadSource>(file.content), size});
  }
  auto plan = co_await plan_pack_many(sink, std::move(members), pack_settings(config));
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  std::unordered_map<std::string, const UploadedRef*> packs;
  for (const UploadedRef& ref : plan->refs) packs.emplace(ref.object_key, &ref);
  std::vector<UploadedFile> out;
  out.reserve(plan->results.size());
  for (auto& [path, content] : plan->results) {
    const auto* packed = std::get_if<PlannedPacked>(&content);
    if (packed == nullptr) co_return std::unexpected(VolumeClientError::transport("pack router returned non-packed content"));
    auto pack = packs.find(packed->pack.object_key);
    if (pack == packs.end()) {
      co_return std::unexpected(VolumeClientError::transport("pack router returned a member without its pack"));
    }
    UploadedFile file;
    if (auto found = metadata.find(path); found != metadata.end()) file.metadata = found->second;
    file.path = path;
    file.refs.push_back(uploaded_ref_to_pb(*pack->second));
    file.content = planned_content_to_pb(content);
    out.push_back(std::move(file));
  }
  co_return out;
}

}  // namespace zorbe::volume
