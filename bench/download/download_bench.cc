// Downloads through VolumeClient against a volume service and an object
// store given by URL, the way the Python methods drive them.
//
//   zorbe_download_bench BASE_URL file VOLUME PATH LOCAL_FILE [chunk_concurrency=32]
//   zorbe_download_bench BASE_URL dir VOLUME LOCAL_DIR [chunk_concurrency=32]
//   zorbe_download_bench BASE_URL bytes VOLUME PATH [chunk_concurrency=32]
//   zorbe_download_bench BASE_URL getfile VOLUME PATH COUNT
//
// getfile sends COUNT bare GetFile calls for PATH, four at a time, and
// nothing else: the round trip that every download starts with, which
// shows what the service (a fake one in the benchmark) can answer.
//
// Prints "seconds <s>", "peak_rss_kib <n>" (the whole process's peak), and,
// but for getfile, "minor_faults <n>", "anon_huge_kib <n>" (transparent huge
// pages held at the end, with download_bytes's result still alive),
// "user_s <s>" and "sys_s <s>" (CPU time of the whole process). With
// ZORBE_BENCH_LOG set, the client's debug records go to stderr with the
// milliseconds since the start, to see when each file of a tree ends.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bench_log.h"
#include "zorbe/platform/http_caller_loop.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/volume/client.h"

namespace {

// The kB figure of `key` in a /proc file of this process; -1 when absent.
long proc_kib(const char* file, const char* key) {
  std::FILE* in = std::fopen(file, "r");
  if (in == nullptr) return -1;
  char line[256];
  long kib = -1;
  const std::size_t key_len = std::strlen(key);
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
      kib = std::strtol(line + key_len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(in);
  return kib;
}

// The figures every mode prints, taken while what the download made is
// still held: the memory of download_bytes is in huge pages or not.
void print_costs(double seconds) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.6f\npeak_rss_kib %ld\nminor_faults %ld\nanon_huge_kib %ld\nuser_s %.3f\nsys_s %.3f\n",
              seconds, usage.ru_maxrss, usage.ru_minflt, proc_kib("/proc/self/smaps_rollup", "AnonHugePages"),
              static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
              static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s BASE_URL file VOLUME PATH LOCAL_FILE [cc] | BASE_URL dir VOLUME LOCAL_DIR [cc] |"
                 " BASE_URL bytes VOLUME PATH [cc] | BASE_URL getfile VOLUME PATH COUNT\n",
                 argv[0]);
    return 2;
  }
  const std::string base = argv[1], mode = argv[2], volume = argv[3];
  const bool file = mode == "file";
  const bool bytes = mode == "bytes";
  if ((file || mode == "getfile") && argc < 6) return 2;
  zorbe::volume::DownloadConfig config;
  const int cc_arg = file ? 6 : 5;
  if (argc > cc_arg) config.chunk_concurrency = std::stoul(argv[cc_arg]);

  zorbe::bench::log_to_stderr_if_asked();
  zorbe::platform::Runtime runtime(zorbe::platform::RuntimeOptions{.worker_threads = 8});
  zorbe::volume::VolumeClient client(base, zorbe::volume::BearerSession("bench"));
  auto start = std::chrono::steady_clock::now();
  if (mode == "getfile") {
    constexpr int kInFlight = 4;
    const long count = std::stol(argv[5]);
    auto calls = [&client, &volume, path = std::string(argv[4])](long n) -> asio::awaitable<bool> {
      for (long i = 0; i < n; ++i) {
        zorbe::volume::v2::GetFileRequest request;
        *request.mutable_volume() = client.volume_ref(volume);
        request.set_path(path);
        if (!co_await client.get_file(std::move(request))) co_return false;
      }
      co_return true;
    };
    auto all = runtime.block_on([&]() -> asio::awaitable<bool> {
      std::vector<zorbe::platform::JoinHandle<bool>> handles;
      for (int i = 0; i < kInFlight; ++i) {
        handles.push_back(runtime.spawn(calls(count / kInFlight + (i < count % kInFlight ? 1 : 0))));
      }
      bool ok = true;
      for (auto& handle : handles) {
        auto done = co_await handle.join();
        ok = ok && done && *done;
      }
      co_return ok;
    }());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!all || !*all) {
      std::fprintf(stderr, "GetFile failed\n");
      return 1;
    }
    std::printf("seconds %.6f\n", seconds);
    return 0;
  }
  // The calling thread drives the download, as a Python call's does.
  zorbe::platform::HttpCallerLoop loop(runtime.executor(), client.transport().client());
  if (bytes) {
    // Into memory, as VolumeNativeClient.download_bytes does before its copy.
    auto content = loop.run(
        client.download_bytes(zorbe::volume::DownloadRequest{volume, argv[4], std::nullopt}, config));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!content || !*content || **content == nullptr || (**content)->empty()) {
      std::fprintf(stderr, "download_bytes failed\n");
      return 1;
    }
    print_costs(seconds);
    return 0;
  }
  auto outcome = file ? loop.run(client.download_to_file(volume, argv[4], argv[5], std::nullopt, config))
                      : loop.run(client.download_to_directory(volume, argv[4], std::nullopt, config));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!outcome) {
    std::fprintf(stderr, "runtime: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  if (!*outcome) {
    std::fprintf(stderr, "download: %s\n", outcome->error().to_string().c_str());
    return 1;
  }
  print_costs(seconds);
  return 0;
}
