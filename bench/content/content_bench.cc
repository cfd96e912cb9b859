// Content-layer throughput, run by hand inside the build root:
//
//   build/bench/content/zorbe_content_bench [--dir D] [--mib N] [--runs R]
//                                           [--small-files N]
//
// Writes a file of N MiB (default 1024) and a tree holding the same bytes
// (64 files in 8 directories) under D (default $TMPDIR or /tmp), then per
// run, with the page cache warm:
//   chunk   plan and hash the file through the chunk route (chunk size 4 MiB,
//           the whole default chunk budget of 64 for one file) into a sink
//           that discards
//   prepare walk the tree and prepare it (read, hash, commit identity), on
//           all cores
//   b3sum   `b3sum --no-mmap` over the file, and over the tree's files: plain
//           reads hashed on one thread, the single-thread anchor
// and prints GB/s of each and the ratios to b3sum in the same run. Then it
// packs --small-files files of 1 KiB (default 20000, local files) through
// the pack route into the discarding sink and prints files/s.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zorbe/platform/runtime.h"
#include "content/chunk_route.h"
#include "content/pack_route.h"
#include "content/upload_content.h"
#include "zorbe/volume/upload_files.h"

namespace {

using namespace zorbe;
using Clock = std::chrono::steady_clock;

class DiscardSink final : public volume::ContentSink {
 public:
  asio::awaitable<volume::VolumeResult<std::vector<volume::LandedObject>>> put_objects(
      std::vector<volume::PlannedObject> objects) override {
    std::vector<volume::LandedObject> out;
    out.reserve(objects.size());
    for (auto& o : objects) out.push_back(volume::LandedObject{std::move(o.key), false});
    co_return out;
  }
};

void fill(std::string& buf, std::uint64_t& state) {
  auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_b3sum(const std::vector<std::string>& files) {
  std::string cmd = "b3sum --no-mmap";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " > /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "b3sum failed\n");
    std::exit(1);
  }
  return seconds_since(start);
}

template <class T>
T must(volume::VolumeResult<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::uint64_t mib = 1024;
  int runs = 5;
  std::size_t small_files = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--dir") dir = argv[i + 1];
    if (arg == "--mib") mib = std::stoull(argv[i + 1]);
    if (arg == "--runs") runs = std::stoi(argv[i + 1]);
    if (arg == "--small-files") small_files = std::stoull(argv[i + 1]);
  }
  const std::string root = dir + "/zorbe-content-bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/tree");
  const std::string big = root + "/big.bin";
  const std::uint64_t size = mib * 1024 * 1024;

  // The big file and the tree get the same bytes: 64 pieces.
  {
    std::ofstream out(big, std::ios::binary);
    std::string piece(size / 64, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int p = 0; p < 64; ++p) {
      fill(piece, state);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      const std::string sub = root + "/tree/d" + std::to_string(p % 8);
      std::filesystem::create_directories(sub);
      std::ofstream(sub + "/f" + std::to_string(p), std::ios::binary)
          .write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  std::vector<std::string> tree_files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root + "/tree")) {
    if (e.is_regular_file()) tree_files.push_back(e.path());
  }

  platform::Runtime runtime(platform::RuntimeOptions{.worker_threads = 4});
  DiscardSink sink;
  const double gb = static_cast<double>(size) / 1e9;
  run_b3sum({big});  // warm the page cache
  run_b3sum(tree_files);

  std::printf("%-4s %10s %10s %10s %10s %8s %8s\n", "run", "chunk", "prepare", "b3 file", "b3 tree", "chunk/b3",
              "prep/b3");
  for (int r = 1; r <= runs; ++r) {
    auto start = Clock::now();
    auto planned = runtime.block_on([&]() -> asio::awaitable<volume::VolumeResult<volume::FilePlan>> {
      auto content = co_await volume::UploadContent::local_path(big);
      if (!content) co_return std::unexpected(content.error());
      volume::UploadSource source(*content);
      co_return co_await volume::plan_file(source, size, volume::PlanSettings{4 * 1024 * 1024, 64}, sink);
    }());
    must(std::move(*planned), "chunk route");
    const double chunk_s = seconds_since(start);

    start = Clock::now();
    auto prepared = runtime.block_on([&]() -> asio::awaitable<volume::VolumeResult<volume::PreparedFiles>> {
      auto files = co_await volume::collect_local_files(root + "/tree");
      if (!files) co_return std::unexpected(files.error());
      co_return co_await volume::prepare_files(std::move(*files), std::nullopt);
    }());
    must(std::move(*prepared), "prepare");
    const double prepare_s = seconds_since(start);

    const double b3_file_s = run_b3sum({big});
    const double b3_tree_s = run_b3sum(tree_files);
    std::printf("%-4d %7.2f GB/s %5.2f GB/s %5.2f GB/s %5.2f GB/s %8.2f %8.2f\n", r, gb / chunk_s, gb / prepare_s,
                gb / b3_file_s, gb / b3_tree_s, b3_file_s / chunk_s, b3_tree_s / prepare_s);
  }

  // Small files through the pack route.
  const std::string small_root = root + "/small";
  std::filesystem::create_directories(small_root);
  {
    std::string bytes(1024, '\0');
    std::uint64_t state = 42;
    for (std::size_t i = 0; i < small_files; ++i) {
      fill(bytes, state);
      std::ofstream(small_root + "/s" + std::to_string(i), std::ios::binary).write(bytes.data(), 1024);
    }
  }
  for (int r = 1; r <= runs; ++r) {
    const auto start = Clock::now();
    auto packed = runtime.block_on([&]() -> asio::awaitable<volume::VolumeResult<std::vector<volume::UploadedFile>>> {
      auto files = co_await volume::collect_local_files(small_root);
      if (!files) co_return std::unexpected(files.error());
      std::vector<std::pair<volume::UploadFile, std::uint64_t>> batch;
      for (auto& f : *files) {
        const std::uint64_t n = f.content.size();
        batch.emplace_back(std::move(f), n);
      }
      co_return co_await volume::pack_and_upload(std::move(batch), sink, volume::UploadConfig{});
    }());
    const auto out = must(std::move(*packed), "pack route");
    const double s = seconds_since(start);
    std::printf("pack run %d: %zu files of 1 KiB in %.3f s, %.0f files/s\n", r, out.size(), s,
                static_cast<double>(out.size()) / s);
  }
  std::filesystem::remove_all(root);
  return 0;
}
