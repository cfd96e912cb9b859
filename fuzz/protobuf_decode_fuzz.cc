// Every answer message of the services the clients call, read from
// arbitrary bytes: the first byte picks the message type.
//
// Properties: the strict check and the decoder agree; a refusal always names
// its fault (never the catch-all left for a disagreement with libprotobuf);
// an accepted message encodes again to bytes the decoder also accepts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "check.h"
#include "zorbe/protos/codec.h"
#include "zorbe/runtime/v1/runtime.pb.h"
#include "zorbe/server/v1/server.pb.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace {

using google::protobuf::Descriptor;

// The output type of every method of every service, in schema order.
std::vector<const Descriptor*> answer_types() {
  std::vector<const Descriptor*> types;
  for (const auto* file : {zorbe::runtime::v1::EnqueueRemoteCallResponse::descriptor()->file(),
                           zorbe::server::v1::GetInternalWorkingTokenResponse::descriptor()->file(),
                           zorbe::volume::v2::ListFilesResponse::descriptor()->file()}) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) types.push_back(service->method(m)->output_type());
    }
  }
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const Descriptor*> types = answer_types();
  if (size == 0) return 0;
  const Descriptor& type = *types[data[0] % types.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  auto decoded = zorbe::protos::decode_into(bytes, *message);
  auto checked = zorbe::protos::check_encoding(bytes, type);
  FUZZ_CHECK(decoded.has_value() == checked.has_value());
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().description.empty());
    FUZZ_CHECK(decoded.error().description != "malformed message");
    FUZZ_CHECK(decoded.error().to_string() == checked.error().to_string());
    return 0;
  }
  const std::string again(zorbe::platform::as_text(zorbe::protos::encode(*message)));
  std::unique_ptr<google::protobuf::Message> copy(message->New());
  FUZZ_CHECK(zorbe::protos::decode_into(again, *copy).has_value());
  return 0;
}
