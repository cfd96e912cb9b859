// A fast local server of the remote-call services for benchmarks.
//
//   zorbe_bench_remote_call_server [--chunks N] [--chunk-size BYTES]
//
// Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it serves and
// stops when its stdin closes. EnqueueRemoteCall answers at once with a fixed
// call id; CallFunction answers the first request with N responses of
// BYTES bytes each (64 of 1 MiB by default), then OK. Both use the callback
// API, so no thread of the server blocks on a call.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "zorbe/runtime/v1/runtime.grpc.pb.h"

namespace {

namespace pb = zorbe::runtime::v1;

class AsyncService final : public pb::AsyncRemoteCallService::CallbackService {
  grpc::ServerUnaryReactor* EnqueueRemoteCall(grpc::CallbackServerContext* context,
                                              const pb::EnqueueRemoteCallRequest* /*request*/,
                                              pb::EnqueueRemoteCallResponse* response) override {
    response->set_call_id("bench-call");
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Streams `count` copies of one encoded response after the first request.
// The copies share the encoded bytes (a ByteBuffer copy takes a reference),
// so the server serialises nothing per message and keeps up with any client.
class ChunkStream final : public grpc::ServerGenericBidiReactor {
 public:
  ChunkStream(const grpc::ByteBuffer& chunk, int count) : chunk_(chunk), remaining_(count) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok || started_) return;  // later requests and the half-close are ignored
    started_ = true;
    WriteNext();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed"));
      return;
    }
    WriteNext();
  }

  void OnDone() override { delete this; }

 private:
  void WriteNext() {
    if (remaining_ == 0) {
      Finish(grpc::Status::OK);
      return;
    }
    --remaining_;
    StartWrite(&chunk_);
  }

  grpc::ByteBuffer request_;
  grpc::ByteBuffer chunk_;
  int remaining_;
  bool started_ = false;
};

// CallFunction, served from raw bytes; every other method not registered
// elsewhere is unimplemented.
class CallService final : public grpc::CallbackGenericService {
 public:
  CallService(std::size_t chunk_size, int count) : count_(count) {
    pb::CallFunctionResponse response;
    response.set_feather_stream(std::string(chunk_size, 'z'));
    std::string encoded = response.SerializeAsString();
    grpc::Slice slice(encoded);
    chunk_ = grpc::ByteBuffer(&slice, 1);
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    if (context->method() == "/zorbe.runtime.v1.RemoteCallService/CallFunction") {
      return new ChunkStream(chunk_, count_);
    }
    return grpc::CallbackGenericService::CreateReactor(context);
  }

 private:
  grpc::ByteBuffer chunk_;
  int count_;
};

}  // namespace

int main(int argc, char** argv) {
  int chunks = 64;
  std::size_t chunk_size = 1 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--chunks") {
      chunks = std::atoi(argv[i + 1]);
    } else if (flag == "--chunk-size") {
      chunk_size = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }

  AsyncService async_service;
  CallService call_service(chunk_size, chunks);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&async_service);
  builder.RegisterCallbackGenericService(&call_service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot start the server\n";
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);

  // Runs until the benchmark closes our stdin.
  while (std::getchar() != EOF) {
  }
  server->Shutdown();
  return 0;
}
