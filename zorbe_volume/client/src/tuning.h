// The volume client's tuning values: every size and count that decides how
// the client's work is split over threads and memory, each with the reason
// it has the value it has. The limits a caller sets are UploadConfig and
// DownloadConfig (zorbe/volume/transfer_config.h); the memory an upload or
// a download holds is written down in memory.md beside this file, which
// names these values and the platform's (platform/core/.../bytes.h,
// platform/http/src/engine.cc).
//
// The thread hand-overs these values weigh are those of
// platform/core/calling_thread.md: a job on the runtime's blocking pool
// costs two of them (there and back), tens of microseconds, up to hundreds
// on a busy machine.
//
// Four values below and one in the platform are 256 KiB, each for a reason
// of its own, and each may move alone: kHashBlock (cache), kPoolCopyBytes
// (a copy against a hand-over), kWriteSlice (at least
// platform::kMappedBufferBytes) and the HTTP engine's kUploadBufferBytes
// (libcurl's turns against its buffer's page faults).

#ifndef ZORBE_VOLUME_CLIENT_SRC_TUNING_H_
#define ZORBE_VOLUME_CLIENT_SRC_TUNING_H_

#include <cstddef>
#include <cstdint>

#include "zorbe/platform/bytes.h"

namespace zorbe::volume {

// ---- Where a hash runs ----------------------------------------------------
//
// The same trade-off (a hash on the thread that has the bytes, or on the
// blocking pool so that several run at once) on two paths. Between 64 and
// 128 KiB a hash and the two hand-overs of a pool job cost about the same
// (tens of microseconds); which side pays depends on what an inline hash
// holds up, so the two paths cut at different sizes.

// An upload's reads: from this size on, bytes are hashed on the runtime's
// blocking pool rather than on the operation that read them. Set when pack
// members came to be hashed next to their reads: the pack planner takes
// the members one after the other on the upload's one operation thread,
// which also starts every read and upload of the batch, so a member hashed
// there holds all of them up. Lower than the download's cut-off for that
// reason: here a hash on the operation's thread costs the whole batch its
// progress, not one file. The whole-file hash of a chunked file takes a
// window's bytes to the pool from the same size on, for the same thread.
inline constexpr std::uint64_t kUploadPoolHashMinBytes = 64 * 1024;

// A download's checks: up to this size a piece is hashed where it arrived.
// Set with the small files of a directory download: a file of one piece of
// up to kInlineFinishBytes is written and finished on the download's own
// thread, and hashing its piece there too keeps a small file off the
// blocking pool altogether (no hand-over for its hash, write, mode, time
// and rename). Higher than the upload's cut-off because that thread holds
// up only its own few files (on a directory download's lanes, one file),
// not a whole batch. Larger pieces are hashed on the blocking pool: on the
// download's own thread the chunks of one file would be hashed one after
// the other.
inline constexpr std::size_t kDownloadInlineHashMaxBytes = 128 * 1024;

// Bytes are hashed through a block of this size (preparation reads local
// files into one; a read's hash and its part of the hash tree walk its
// bytes by it): large enough that a read costs little next to hashing it
// and that each tree part is one long run for libblake3, small enough that
// the block is still in the processor's cache when it is hashed (twice,
// with the tree).
inline constexpr std::size_t kHashBlock = 256 * 1024;

// ---- Whether a hand-over pays -------------------------------------------

// Up to this size an object is fetched as a short exchange: a blocking
// call's own thread receives it, sparing the hand-overs to and from an HTTP
// driver thread, which cost more than copying it.
inline constexpr std::uint64_t kShortDownloadBytes = 1024 * 1024;

// An in-memory download copies pieces smaller than this on the download's
// own thread: a hop to the blocking pool would cost more than the copy. A
// range smaller than this is not faulted in ahead on the pool either.
inline constexpr std::size_t kPoolCopyBytes = 256 * 1024;

// A file of up to this size is written and finished on the download's own
// thread: its write, mode, time and rename cost less than the two thread
// hand-overs of a job on the blocking pool (tens to hundreds of
// microseconds on a busy machine), the largest local cost of a small file.
// A small file's piece is hashed there too (kDownloadInlineHashMaxBytes).
inline constexpr std::size_t kInlineFinishBytes = 128 * 1024;
static_assert(kDownloadInlineHashMaxBytes >= kInlineFinishBytes,
              "a file finished on the download's own thread is hashed there too");

// ---- Memory ahead of the data ---------------------------------------------

// The span one huge page backs; an in-memory download asks for huge pages
// for memory of two of them and more (the platform's reason, bytes.h).
using platform::kHugePageBytes;

// The most of one piece faulted in before its request goes out. Pieces
// are at most a few megabytes, and several are in flight at once; what a
// larger piece holds beyond this faults in as it is copied, so that a
// service that declares a large piece (or a large file) costs memory only
// as the data arrives.
inline constexpr std::uint64_t kFaultAheadBytes = 16 * 1024 * 1024;

// Every piece written to disk goes through a buffer of this size that
// belongs to the writing thread, one slice after the other. It is large
// enough to be mapped (platform::kMappedBufferBytes), and unmapped when the
// thread ends: from malloc it would be left free but kept in the thread's
// arena once glibc has raised its mapping threshold, and lanes and
// blocking threads come and go. Why a piece is copied through a buffer at
// all (measured): local_files.cc, write_bytes_at.
inline constexpr std::size_t kWriteSlice = 256 * 1024;
static_assert(kWriteSlice >= platform::kMappedBufferBytes);

// Preparation hashes a file larger than this in pieces of this size that
// the blocking jobs take like files, so that one large file is hashed on
// every core; remote files are read one piece after another (at most two
// held at once). prepare_files's contract names the size.
inline constexpr std::uint64_t kPreparePiece = 4 * 1024 * 1024;

// ---- Directory downloads --------------------------------------------------

// Entries of a directory download in progress at once: the four of
// download_to_directory's contract, and the number of its lanes.
inline constexpr std::uint64_t kDirectoryEntryConcurrency = 4;

// Below this many files in a listing, starting the lane threads of a
// directory download costs more than they save.
inline constexpr std::size_t kMinFilesForLanes = 16;

// ---- The platform's values ------------------------------------------------
//
// Kept in the platform, which serves other clients too; a volume call's
// threads and memory depend on them as well (memory.md,
// platform/core/calling_thread.md):
//   platform/core/.../bytes.h   kPagedBufferBytes, kMappedBufferBytes,
//                               kMaxCachedPageBytes, kHugePageBytes
//   platform/core/.../runtime.h RuntimeOptions::max_blocking_threads (64)
//   platform/http/src/engine.cc kReceiveBufferBytes,
//                               kShortReceiveBufferBytes,
//                               kUploadBufferBytes, kSmallUploadBufferBytes,
//                               kMaxBodyReservation, kMinPooledBody,
//                               kMaxPooledBytes
//   platform/http/src/engine.h  kMaxDrivers, kDriversPerCore,
//                               kMaxIdleHandles, kMaxIdleMultis
//   native/src/volume/client.h  runtime_worker_threads (2 to 8)

}  // namespace zorbe::volume

#endif  // ZORBE_VOLUME_CLIENT_SRC_TUNING_H_
