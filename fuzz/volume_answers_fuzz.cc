// The volume client reading arbitrary ListFiles and GetFile answers end to
// end: download_bytes on the GetFile answer, download_to_directory on the
// listing (each listed file then read through the same GetFile answer).
// Input: one byte that picks the operation, two bytes of listing length,
// the listing body, and the GetFile body.
//
// Answers that decode have their object URLs pointed at the loopback
// server, which serves any chunk or range at the size asked for; sizes and
// counts are capped so that one input stays small. Every exchange stays on
// 127.0.0.1.
//
// Properties: a download into memory that succeeds has exactly the
// declared size; a directory download creates nothing outside its
// directory, and when it succeeds every listed regular file is there at the
// declared size and every listed directory is a directory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <string>
#include <string_view>
#include <system_error>

#include "check.h"
#include "loopback_server.h"
#include "zorbe/platform/runtime.h"
#include "zorbe/protos/codec.h"
#include "zorbe/testing/temp_dir.h"
#include "zorbe/volume/client.h"

namespace {

namespace fs = std::filesystem;
namespace v2 = zorbe::volume::v2;

constexpr std::uint64_t kMaxSize = 1 << 16;
constexpr int kMaxEntries = 8;

std::uint64_t parse_u64(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The object store's side: "/obj/N" serves N bytes, a range its length.
zorbe::fuzz::LoopbackAnswer object(const zorbe::fuzz::LoopbackRequest& request) {
  std::uint64_t size = parse_u64(std::string_view(request.path).substr(5));
  if (request.range.starts_with("bytes=")) {
    const std::string_view range = std::string_view(request.range).substr(6);
    const std::size_t dash = range.find('-');
    if (dash != std::string_view::npos) {
      const std::uint64_t first = parse_u64(range.substr(0, dash));
      const std::uint64_t last = parse_u64(range.substr(dash + 1));
      size = last >= first ? last - first + 1 : 0;
    }
  }
  return {200, std::string(static_cast<std::size_t>(std::min(size, kMaxSize)), 'z')};
}

std::string rewrite_get_file(std::string_view body, const std::string& base, v2::GetFileResponse& answer) {
  if (!zorbe::protos::decode_into(body, answer)) return std::string(body);
  if (answer.has_file()) answer.mutable_file()->set_size(std::min(answer.file().size(), kMaxSize));
  if (answer.has_packed() && answer.packed().has_pack()) {
    auto* pack = answer.mutable_packed()->mutable_pack();
    pack->set_size(std::min(pack->size(), kMaxSize));
    pack->set_signed_download_uri(base + "/obj/0");
  }
  if (answer.has_chunked()) {
    auto* chunks = answer.mutable_chunked()->mutable_chunks();
    if (chunks->size() > kMaxEntries) chunks->DeleteSubrange(kMaxEntries, chunks->size() - kMaxEntries);
    for (auto& chunk : *chunks) {
      chunk.set_size(std::min(chunk.size(), kMaxSize));
      chunk.set_signed_download_uri(std::format("{}/obj/{}", base, chunk.size()));
    }
  }
  return answer.SerializeAsString();
}

std::string rewrite_listing(std::string_view body, v2::ListFilesResponse& listing) {
  if (!zorbe::protos::decode_into(body, listing)) return std::string(body);
  auto* files = listing.mutable_files();
  if (files->size() > kMaxEntries) files->DeleteSubrange(kMaxEntries, files->size() - kMaxEntries);
  return listing.SerializeAsString();
}

struct Harness {
  zorbe::fuzz::LoopbackServer server;
  zorbe::platform::Runtime runtime{zorbe::platform::RuntimeOptions{.worker_threads = 2}};
  zorbe::volume::VolumeClient client{server.url(), zorbe::volume::BearerSession("tok")};
};

// Everything below `root` other than `inside` and what lies below it.
bool only_inside(const fs::path& root, const fs::path& inside) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path() != inside) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;
  // A fresh directory of this process alone (not a guessable name that
  // another run could hold), removed at exit.
  static zorbe::testing::TempDir scratch;
  if (size < 3) return 0;
  const bool to_directory = data[0] & 1;
  const std::size_t listing_size = std::min<std::size_t>(data[1] << 8 | data[2], size - 3);
  const std::string_view listing_body(reinterpret_cast<const char*>(data + 3), listing_size);
  const std::string_view get_file_body(reinterpret_cast<const char*>(data + 3 + listing_size),
                                       size - 3 - listing_size);

  v2::GetFileResponse answer;
  v2::ListFilesResponse listing;
  const std::string base = harness->server.url();
  std::string get_file_served = rewrite_get_file(get_file_body, base, answer);
  std::string listing_served = rewrite_listing(listing_body, listing);
  harness->server.set_handler([&](const zorbe::fuzz::LoopbackRequest& request) -> zorbe::fuzz::LoopbackAnswer {
    if (request.path.starts_with("/obj/")) return object(request);
    if (request.path.ends_with("/GetFile")) return {200, get_file_served};
    if (request.path.ends_with("/ListFiles")) return {200, listing_served};
    return {404, ""};
  });
  const zorbe::volume::DownloadConfig config{.chunk_concurrency = 2, .max_chunk_retries = 1};

  if (!to_directory) {
    auto got = harness->runtime.block_on(harness->client.download_bytes({"vol", "f", std::nullopt}, config));
    FUZZ_CHECK(got.has_value());
    if (*got) FUZZ_CHECK((**got)->size() == (answer.has_file() ? answer.file().size() : 0));
  } else {
    const fs::path root = scratch.path();
    const fs::path local = root / "dl";
    auto got = harness->runtime.block_on(harness->client.download_to_directory("vol", local, std::nullopt, config));
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(only_inside(root, local));
    if (*got) {
      for (const v2::FileInfo& entry : listing.files()) {
        auto relative = zorbe::volume::safe_relative_path(entry.path());
        FUZZ_CHECK(relative.has_value());
        const fs::path path = local / *relative;
        if (entry.kind() == 2) FUZZ_CHECK(fs::is_directory(path));
        if (entry.kind() == 1) {
          FUZZ_CHECK(fs::is_regular_file(path));
          FUZZ_CHECK(fs::file_size(path) == (answer.has_file() ? answer.file().size() : 0));
        }
      }
    }
    fs::remove_all(local);
  }
  harness->server.set_handler(nullptr);
  return 0;
}
