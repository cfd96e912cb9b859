#include <algorithm>
#include <format>
#include <map>
#include <span>
#include <unordered_map>
#include <variant>

#include "zorbe/platform/buffer_pool.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/platform/sync.h"
#include "zorbe/platform/task_group.h"
#include "transport/errors.h"
#include "content/pack_route.h"
#include "content/upload_content.h"
#include "zorbe/platform/try.h"

namespace zorbe::volume {
namespace {

// What the planner's tasks end with: consecutive members read whole and
// hashed, or one pack stored.
struct MemberReads {
  std::size_t first = 0;  // in the batch
  // In batch order from `first`; a failed read is the last one.
  std::vector<VolumeResult<ReadChunk>> reads;
};
using Finished = std::variant<MemberReads, VolumeResult<PackPlan>>;

// Members [first, first + run.size()) read whole and hashed (read_run):
// a failure ends the run, and the planner stops at that member and never
// asks for the ones after it.
asio::awaitable<Finished> read_members(std::vector<RunMember> run, std::size_t first,
                                       std::shared_ptr<platform::BufferPool> buffers) {
  co_return MemberReads{first, co_await read_run(std::move(run), std::move(buffers))};
}

// Packs are sealed on the blocking pool (a copy and a hash of the whole
// pack) but handed to the sink in the order they were started: a sealed
// pack waits for the turn of its number, which passes on as each pack's
// sink call begins.
asio::awaitable<Finished> seal_and_upload(ContentSink& sink, DataPackBuilder builder, std::vector<PackMember> members,
                                          platform::Sequencer turns, std::uint64_t number,
                                          std::shared_ptr<platform::BufferPool> buffers, platform::Bytes out) {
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
  co_await turns.wait_turn(number);
  // upload_pack runs up to its sink call before this coroutine suspends
  // again, so the next pack cannot overtake it.
  turns.advance();
  co_return co_await upload_pack(sink, std::move(*sealed), std::move(members));
}

// One plan_pack_many run. Every read and upload is a task of its own on the
// planner's strand (see the design note in chunk_route.h), a member of the
// run's scope; the planner reads top to bottom: take the next member in
// batch order, seal the open pack when the member does not fit, wait for
// an upload slot, append.
class PackPlanner {
 public:
  PackPlanner(ContentSink& sink, std::vector<PackMemberSource>& members, PackSettings settings,
              PackBuffers buffers, platform::TaskScope& scope)
      : sink_(sink),
        members_(members),
        limit_(settings.limit),
        slots_(std::max<std::uint64_t>(settings.slots, 1)),
        tasks_(scope),
        member_buffers_(std::move(buffers.members)),
        pack_buffers_(std::move(buffers.packs)) {}

  // The tasks still running when it returns (after a failure) end with the
  // scope. A cancellation unwinds.
  asio::awaitable<VolumeResult<PackPlan>> run() {
    std::optional<VolumeClientError> failure;
    try {
      failure = co_await plan();
    } catch (...) {
      if (is_cancellation(std::current_exception())) throw;
      failure.emplace(error_from_exception(std::current_exception()));
    }
    // The fresh body the last seal left open goes back for the next run.
    pack_buffers_->give(std::move(builder_).take_body());
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return std::move(out_);
  }

 private:
  asio::awaitable<std::optional<VolumeClientError>> plan() {
    builder_ = DataPackBuilder(pack_buffer());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      start_reads(i);
      if (auto e = co_await take_until([&] { return reads_.contains(i); })) co_return e;
      VolumeResult<ReadChunk> member = std::move(reads_.extract(i).mapped());
      start_reads(i + 1);
      if (!member) co_return std::move(member.error());
      const std::span<const std::uint8_t> bytes(*member->data);
      if (!builder_.empty() && !builder_.fits(bytes.size(), limit_)) {
        seal_and_start();
        if (auto e = co_await take_until([&] { return uploads_ < slots_; })) co_return e;
      }
      if (auto appended = builder_.append(member->hash, bytes); !appended) co_return std::move(appended.error());
      open_members_.push_back(PackMember{members_[i].path, member->hash, bytes.size()});
      // The member is copied into the pack; its buffer goes back to the
      // pool for a later read as `member` goes out of scope.
    }
    if (!builder_.empty()) seal_and_start();
    co_return co_await take_until([&] { return uploads_ == 0; });
  }

  // Keeps up to `slots` reads outstanding (started, not yet packed) from
  // member `next` on; members with a local form in runs (see
  // PackMemberSource).
  void start_reads(std::size_t next) {
    while (next_read_ < members_.size() && next_read_ - next < slots_) {
      const std::size_t free = slots_ - (next_read_ - next);
      const std::size_t first = next_read_;
      std::vector<RunMember> run;
      if (!local_form(first)) {
        run.push_back(RunMember{members_[next_read_].source, members_[next_read_].size});
        ++next_read_;
      } else {
        if (free < (slots_ + 1) / 2 && first != next) return;
        while (run.size() < free && next_read_ < members_.size() && local_form(next_read_)) {
          run.push_back(RunMember{members_[next_read_].source, members_[next_read_].size});
          ++next_read_;
        }
      }
      tasks_.spawn(read_members(std::move(run), first, member_buffers_));
    }
  }

  bool local_form(std::size_t member) const { return members_[member].source->has_local_form(); }

  void seal_and_start() {
    DataPackBuilder full = std::exchange(builder_, DataPackBuilder(pack_buffer()));
    tasks_.spawn(seal_and_upload(sink_, std::move(full), std::exchange(open_members_, {}), sink_turns_,
                                 packs_started_++, pack_buffers_, pack_buffer()));
    ++uploads_;
  }

  // Takes what finishes (take_next) until `done()` holds, or the first
  // failure.
  template <class Done>
  asio::awaitable<std::optional<VolumeClientError>> take_until(Done done) {
    while (!done()) {
      if (auto e = co_await take_next()) co_return e;
    }
    co_return std::nullopt;
  }

  // Takes the next read or upload to finish. A read waits in `reads_` for
  // its member's turn; an upload's results go into the plan at once, so
  // packs come in the order their uploads finished. A failed upload ends
  // the run.
  asio::awaitable<std::optional<VolumeClientError>> take_next() {
    auto done = co_await tasks_.next();
    if (!done) co_return VolumeClientError::transport("operation ended without result");
    if (!done->value) co_return error_from_exception(done->error);
    if (auto* read = std::get_if<MemberReads>(&*done->value)) {
      for (std::size_t k = 0; k < read->reads.size(); ++k) reads_.emplace(read->first + k, std::move(read->reads[k]));
      co_return std::nullopt;
    }
    --uploads_;
    auto& plan = std::get<VolumeResult<PackPlan>>(*done->value);
    if (!plan) co_return std::move(plan.error());
    std::ranges::move(plan->results, std::back_inserter(out_.results));
    std::ranges::move(plan->refs, std::back_inserter(out_.refs));
    co_return std::nullopt;
  }

  // A pooled buffer with room for a whole pack, so that neither a body nor
  // a sealed pack grows out of it into fresh memory. Only a hint: a
  // reservation refused leaves the buffer to grow as it must.
  platform::Bytes pack_buffer() {
    platform::Bytes out = pack_buffers_->take(static_cast<std::size_t>(limit_));
    try {
      out.reserve(static_cast<std::size_t>(limit_));
    } catch (...) {
    }
    return out;
  }

  ContentSink& sink_;
  std::vector<PackMemberSource>& members_;
  const std::uint64_t limit_;
  const std::size_t slots_;
  platform::TaskGroup<Finished> tasks_;
  std::shared_ptr<platform::BufferPool> member_buffers_;
  std::shared_ptr<platform::BufferPool> pack_buffers_;
  std::size_t next_read_ = 0;
  std::map<std::size_t, VolumeResult<ReadChunk>> reads_;  // read, not yet packed
  std::size_t uploads_ = 0;                               // in flight
  platform::Sequencer sink_turns_;
  std::uint64_t packs_started_ = 0;
  DataPackBuilder builder_;
  std::vector<PackMember> open_members_;
  PackPlan out_;
};

}  // namespace

PackSettings pack_settings(const UploadConfig& config) {
  return PackSettings{std::clamp<std::uint64_t>(config.max_pack_bytes, 1, kMaxObjectBytes),
                      std::max<std::uint64_t>(config.file_concurrency, 1)};
}

PackBuffers PackBuffers::for_settings(PackSettings settings) {
  const std::uint64_t slots = std::max<std::uint64_t>(settings.slots, 1);
  return PackBuffers{std::make_shared<platform::BufferPool>(platform::BufferPool::room_for(slots, settings.limit)),
                     std::make_shared<platform::BufferPool>(platform::BufferPool::room_for(2 * (slots + 1), settings.limit))};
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
  ZORBE_CO_TRY(landed, co_await sink.put_objects(std::move(objects)));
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
                                                       PackSettings settings, PackBuffers buffers) {
  if (members.empty()) co_return PackPlan{};
  if (!buffers.members || !buffers.packs) buffers = PackBuffers::for_settings(settings);
  co_return co_await platform::with_scope([&](platform::TaskScope& scope) -> asio::awaitable<VolumeResult<PackPlan>> {
    PackPlanner planner(sink, members, settings, std::move(buffers), scope);
    co_return co_await planner.run();
  });
}

asio::awaitable<VolumeResult<std::vector<UploadedFile>>> pack_and_upload(
    std::vector<std::pair<UploadFile, std::uint64_t>> files, ContentSink& sink, const UploadConfig& config,
    PackBuffers buffers) {
  if (files.empty()) co_return std::vector<UploadedFile>{};
  std::unordered_map<std::string, std::optional<FileMetadata>> metadata;
  std::vector<PackMemberSource> members;
  members.reserve(files.size());
  for (auto& [file, size] : files) {
    metadata[file.path] = effective_metadata(file);
    members.push_back(PackMemberSource{file.path, std::make_shared<const UploadSource>(file.content), size});
  }
  ZORBE_CO_TRY(plan, co_await plan_pack_many(sink, std::move(members), pack_settings(config), std::move(buffers)));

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
