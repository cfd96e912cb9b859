// The ceiling of the streaming-call benchmark: a plain gRPC C++ client (the
// generated stub, synchronous API, default channel settings but for the
// receive limit) reading the benchmark server's response stream.
//
//   zorbe_bench_remote_call_ceiling --port N [--rounds R] [--payload BYTES] [--stdin]
//
// Makes one call to warm the connection up, then R timed calls; prints the
// throughput of each timed call in MiB/s, one per line, and fails when a call
// does not end with OK. With --stdin it makes one timed call per line read
// from stdin instead, until stdin closes, so that one process, warmed up like
// the clients it is compared with, serves every round of a benchmark: the
// first calls of a fresh process run on fresh memory, and on some machines
// the page faults of that memory cost several times the transfer itself.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "zorbe/runtime/v1/runtime.grpc.pb.h"

namespace {

namespace pb = zorbe::runtime::v1;

// One CallFunction exchange; the number of result bytes, or -1 on failure.
long long call_once(pb::RemoteCallService::Stub& stub, const pb::CallFunctionRequest& request) {
  grpc::ClientContext context;
  auto stream = stub.CallFunction(&context);
  stream->WriteLast(request, grpc::WriteOptions());
  pb::CallFunctionResponse response;
  long long bytes = 0;
  while (stream->Read(&response)) bytes += static_cast<long long>(response.feather_stream().size());
  grpc::Status status = stream->Finish();
  if (!status.ok()) {
    std::cerr << "call failed: " << status.error_message() << "\n";
    return -1;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int rounds = 1;
  std::size_t payload = 256;
  bool from_stdin = false;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--stdin") {
      from_stdin = true;
      --i;
      continue;
    }
    if (i + 1 == argc) {
      std::cerr << "flag " << flag << " needs a value\n";
      return 2;
    }
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--payload") {
      payload = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (port <= 0) {
    std::cerr << "--port is required\n";
    return 2;
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = pb::RemoteCallService::NewStub(channel);
  pb::CallFunctionRequest request;
  request.set_function_name("bench");
  request.set_input_ipc(std::string(payload, 'i'));

  auto timed_call = [&] {
    auto start = std::chrono::steady_clock::now();
    long long bytes = call_once(*stub, request);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (bytes < 0) return false;
    std::printf("%.1f\n", static_cast<double>(bytes) / (1 << 20) / elapsed.count());
    std::fflush(stdout);
    return true;
  };
  if (call_once(*stub, request) < 0) return 1;
  if (from_stdin) {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!timed_call()) return 1;
    }
    return 0;
  }
  for (int i = 0; i < rounds; ++i) {
    if (!timed_call()) return 1;
  }
  return 0;
}
