// Throughput of the volume transport against an HTTP server: PUTs `count`
// objects of `size` bytes with `concurrency` in flight through
// upload_signed_url, then GETs them back through request_signed_url, the
// exchanges uploads and downloads make. With "client"
// last, the same exchanges go straight through HttpClient::send, for the
// engine's own cost per request.
//
//   zorbe_transport_bench BASE_URL [count=256] [size=4194304] [concurrency=64] [transport|client]
//
// Prints "put <seconds> <bytes>" and "get <seconds> <bytes>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <string>
#include <string_view>
#include <vector>

#include "zorbe/platform/http_client.h"
#include "zorbe/platform/runtime.h"
#include "transport/exchange.h"
#include "transport/parallel_for.h"
#include "zorbe/volume/transport.h"

namespace {

using zorbe::volume::HttpTransport;
using zorbe::volume::TransportMethod;
using zorbe::volume::VolumeClientError;
using zorbe::volume::VolumeResult;

asio::awaitable<VolumeResult<std::uint64_t>> exchange_one(zorbe::platform::HttpClient& client, std::string url,
                                                          const zorbe::platform::SharedBytes& body, bool put) {
  zorbe::platform::HttpRequest request{put ? "PUT" : "GET", std::move(url), {}, nullptr};
  if (put) {
    request.headers.emplace_back("content-type", "application/octet-stream");
    request.body = body;
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(VolumeClientError::transport(std::move(response.error().message)));
  if (response->status / 100 != 2) {
    co_return std::unexpected(VolumeClientError::transport(std::format("status {}", response->status)));
  }
  co_return put ? body->size() : response->body->size();
}

asio::awaitable<VolumeResult<std::uint64_t>> transfer_one(HttpTransport& transport,
                                                          zorbe::platform::HttpClient* client,
                                                          const std::string& base, std::size_t i,
                                                          const zorbe::platform::SharedBytes& body, bool put) {
  std::string url = std::format("{}/bench/obj-{:04}", base, i);
  if (client != nullptr) co_return co_await exchange_one(*client, std::move(url), body, put);
  // Not a conditional expression: g++ has evaluated both co_await operands
  // of one.
  VolumeResult<zorbe::volume::TransportResponse> response;
  if (put) {
    response = co_await zorbe::volume::upload_signed_url(transport, url, {{"content-type", "application/octet-stream"}}, body);
  } else {
    response = co_await zorbe::volume::request_signed_url(transport, TransportMethod::kGet, url, {}, nullptr);
  }
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status / 100 != 2) {
    co_return std::unexpected(VolumeClientError::transport(std::format("status {}", response->status)));
  }
  co_return put ? body->size() : response->body->size();
}

// `concurrency` workers, each taking the next object as soon as its last
// one is done, as curl --parallel and a thread pool do. (parallel_for
// keeps results in order, so one slow object would hold back the window.)
asio::awaitable<VolumeResult<std::uint64_t>> transfer_all(HttpTransport transport,
                                                          std::shared_ptr<zorbe::platform::HttpClient> client,
                                                          std::string base, std::size_t count,
                                                          zorbe::platform::SharedBytes body,
                                                          std::uint64_t concurrency, bool put) {
  const std::size_t width = std::max<std::size_t>(std::min<std::uint64_t>(concurrency, count), 1);
  std::vector<std::size_t> workers(width);
  std::size_t next = 0;  // every worker runs on this task's strand
  auto totals = co_await zorbe::volume::parallel_for(
      std::move(workers), width,
      [&](std::size_t) -> asio::awaitable<VolumeResult<std::uint64_t>> {
        std::uint64_t total = 0;
        while (next < count) {
          auto n = co_await transfer_one(transport, client.get(), base, next++, body, put);
          if (!n) co_return std::unexpected(std::move(n.error()));
          total += *n;
        }
        co_return total;
      });
  if (!totals) co_return std::unexpected(std::move(totals.error()));
  std::uint64_t total = 0;
  for (auto n : *totals) total += n;
  co_return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BASE_URL [count] [size] [concurrency] [transport|client]\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  std::size_t count = argc > 2 ? std::stoul(argv[2]) : 256;
  std::size_t size = argc > 3 ? std::stoul(argv[3]) : 4 * 1024 * 1024;
  std::uint64_t concurrency = argc > 4 ? std::stoull(argv[4]) : 64;
  const bool direct = argc > 5 && std::string_view(argv[5]) == "client";

  zorbe::platform::Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto body = zorbe::platform::share_bytes(std::move(data));

  zorbe::platform::Runtime runtime;
  auto client = zorbe::platform::HttpClient::create();
  HttpTransport transport(client);
  if (!direct) client.reset();
  for (bool put : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    auto result = runtime.block_on(transfer_all(transport, client, base, count, body, concurrency, put));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !*result) {
      std::fprintf(stderr, "%s failed: %s\n", put ? "put" : "get",
                   result ? result->error().to_string().c_str() : result.error().to_string().c_str());
      return 1;
    }
    std::printf("%s %.6f %llu\n", put ? "put" : "get", seconds, static_cast<unsigned long long>(**result));
  }
  return 0;
}
