// Uploads and prepared files through VolumeClient, the way the Python
// methods drive them, with the default upload settings.
//
//   zorbe_upload_bench upload BASE_URL VOLUME LOCAL_DIR
//       upload_directory of LOCAL_DIR into VOLUME of the service at BASE_URL
//   zorbe_upload_bench prepare LOCAL_DIR
//       the directory walk and prepare_files of LOCAL_DIR
//
// Prints "seconds <s>" (from after the runtime started), "peak_rss_kib <n>"
// (the process's own peak) and "files <n>"; prepare adds "walk_seconds <s>"
// (the walk alone, within "seconds") and "commit_id <hex>". With ZORBE_BENCH_LOG set, the
// client's debug records go to stderr, each with the milliseconds since the
// start, to see where an upload waits.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "../bench_log.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/volume/client.h"

namespace {

// The high-water mark of this process's own memory: unlike ru_maxrss it
// does not count the launching process's memory from before the exec.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

template <class T>
bool failed(const T& outcome, const char* what) {
  if (!outcome) {
    std::fprintf(stderr, "runtime: %s\n", outcome.error().to_string().c_str());
    return true;
  }
  if (!*outcome) {
    std::fprintf(stderr, "%s: %s\n", what, outcome->error().to_string().c_str());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorbe;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "upload" && argc == 5) || (mode == "prepare" && argc == 3))) {
    std::fprintf(stderr, "usage: %s upload BASE_URL VOLUME LOCAL_DIR | prepare LOCAL_DIR\n", argv[0]);
    return 2;
  }
  bench::log_to_stderr_if_asked();
  platform::Runtime runtime(platform::RuntimeOptions{});
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

  if (mode == "prepare") {
    double walked = 0;
    auto prepared = runtime.block_on([](std::string dir, auto& seconds, double& walked)
                                         -> asio::awaitable<volume::VolumeResult<volume::PreparedFiles>> {
      auto files = co_await volume::collect_local_files(std::move(dir));
      walked = seconds();
      if (!files) co_return std::unexpected(std::move(files.error()));
      co_return co_await volume::prepare_files(std::move(*files), std::nullopt);
    }(argv[2], seconds, walked));
    const double s = seconds();
    if (failed(prepared, "prepare")) return 1;
    std::printf("seconds %.6f\nwalk_seconds %.6f\npeak_rss_kib %ld\nfiles %zu\ncommit_id %s\n", s, walked,
                peak_rss_kib(), (*prepared)->files.size(), (*prepared)->commit_id.c_str());
    return 0;
  }

  volume::VolumeClient client(argv[2], volume::BearerSession("bench"));
  // The calling thread drives the upload, as a Python call's does.
  platform::HttpCallerLoop loop(runtime.executor(), client.transport().client());
  auto statuses = loop.run(client.upload_directory(argv[3], argv[4], std::nullopt, volume::UploadConfig{}));
  const double s = seconds();
  if (failed(statuses, "upload")) return 1;
  std::printf("seconds %.6f\npeak_rss_kib %ld\ncommits %zu\n", s, peak_rss_kib(), (*statuses)->size());
  return 0;
}
