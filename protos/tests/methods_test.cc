// The hand-written method paths must name methods that the schema declares,
// with the streaming shape the callers assume.
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "zorbe/protos/commit_result.h"
#include "zorbe/protos/methods.h"
#include "zorbe/runtime/v1/runtime.pb.h"
#include "zorbe/server/v1/server.pb.h"
#include "zorbe/volume/v2/volume.pb.h"

namespace zorbe::protos {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MethodDescriptor;

// "/pkg.Service/Method" -> the method's descriptor, or null.
const MethodDescriptor* method_at(std::string_view path) {
  // Touch each generated file so that its descriptors are in the pool.
  (void)zorbe::runtime::v1::PollRemoteCallRequest::descriptor();
  (void)zorbe::server::v1::GetInternalWorkingTokenRequest::descriptor();
  (void)zorbe::volume::v2::ListFilesRequest::descriptor();
  // The empty check comes first because path[0] on an empty view is undefined.
  if (path.empty() || path[0] != '/') return nullptr;
  path.remove_prefix(1);
  // For "/pkg.Service/Method" the view is now "pkg.Service/Method". The first slash splits it, so
  // the service is looked up by its package-qualified name and everything after that slash counts
  // as the method name.
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return nullptr;
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName(std::string(path.substr(0, slash)));
  if (service == nullptr) return nullptr;
  return service->FindMethodByName(std::string(path.substr(slash + 1)));
}

TEST(MethodPaths, GrpcPathsNameDeclaredMethods) {
  struct Case {
    std::string_view path;
    bool streaming;
  };
  // kCallFunctionPath is the one case expected to stream; the others must be unary.
  for (const Case& c : {Case{kEnqueueRemoteCallPath, false}, Case{kPollRemoteCallPath, false},
                        Case{kPurgeQueuePath, false}, Case{kCallFunctionPath, true},
                        Case{kGetInternalWorkingTokenPath, false}}) {
    const MethodDescriptor* method = method_at(c.path);
    // An assertion rather than an expectation, since the next lines dereference the pointer. A
    // null ends the test, so later cases are not checked.
    ASSERT_NE(method, nullptr) << c.path;
    // One flag is compared with both directions, so a method that streams only from the client or
    // only from the server fails whichever value the case holds.
    EXPECT_EQ(method->client_streaming(), c.streaming) << c.path;
    EXPECT_EQ(method->server_streaming(), c.streaming) << c.path;
  }
}

TEST(MethodPaths, VolumeMethodsAreTheServiceMethods) {
  const std::string_view names[] = {
      volume_method::kListFiles,     volume_method::kGetFile,
      volume_method::kCreateRef,     volume_method::kRequestUploadUrls,
      volume_method::kGetCommitStatus, volume_method::kListVolumeVersions,
      volume_method::kDeleteRef,     volume_method::kListRefs,
      volume_method::kDeleteVolume,  volume_method::kGetVolume,
      volume_method::kCommitVersion, volume_method::kCreateVolume,
      volume_method::kListVolumes,
  };
  // This lookup takes the short name within the file that declares ListFilesRequest; the
  // package-qualified name is compared with the constant below.
  const auto* service = zorbe::volume::v2::ListFilesRequest::descriptor()->file()->FindServiceByName(
      "VolumeService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), kVolumeServiceName);
  // The count and the loop work together: the loop catches a listed name the schema lacks, and the
  // count catches a schema method missing from the list. With 13 distinct names, a 14th method in
  // the service fails here even though every lookup succeeds.
  EXPECT_EQ(service->method_count(), static_cast<int>(std::size(names)));
  for (std::string_view name : names) {
    EXPECT_NE(service->FindMethodByName(std::string(name)), nullptr) << name;
  }
}

TEST(CommitResultName, DisplayNamesAndKeysOfEveryResultUnknownNumbersUnspecified) {
  struct Row {
    std::int32_t result;
    std::string_view name;
    std::string_view key;
  };
  // 5 and -1 lie just outside the known results 0 to 4, one on each side, and must give the same
  // texts as 0.
  const Row rows[] = {
      {0, "Unspecified", "unspecified"}, {1, "Pending", "pending"},   {2, "Committed", "committed"},
      {3, "RebaseRequired", "rebase_required"}, {4, "Aborted", "aborted"}, {5, "Unspecified", "unspecified"},
      {-1, "Unspecified", "unspecified"},
  };
  for (const Row& row : rows) {
    // The number is streamed because three rows share the name "Unspecified", so the texts alone
    // would not tell which row failed.
    EXPECT_EQ(commit_result_name(row.result), row.name) << row.result;
    EXPECT_EQ(commit_result_key(row.result), row.key) << row.result;
  }
}

}  // namespace
}  // namespace zorbe::protos
