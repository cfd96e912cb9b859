// Method paths of the gRPC services and the Connect service name of the
// volume service, in one place so that clients, fakes and tests agree.
//
// Plain constants; safe to use from any thread.
#ifndef ZORBE_PROTOS_METHODS_H_
#define ZORBE_PROTOS_METHODS_H_

#include <string_view>

namespace zorbe::protos {

// gRPC paths of zorbe.runtime.v1.AsyncRemoteCallService.
inline constexpr std::string_view kEnqueueRemoteCallPath =
    "/zorbe.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall";
inline constexpr std::string_view kPollRemoteCallPath =
    "/zorbe.runtime.v1.AsyncRemoteCallService/PollRemoteCall";
inline constexpr std::string_view kPurgeQueuePath =
    "/zorbe.runtime.v1.AsyncRemoteCallService/PurgeQueue";

// gRPC path of zorbe.runtime.v1.RemoteCallService (request stream, response
// stream).
inline constexpr std::string_view kCallFunctionPath =
    "/zorbe.runtime.v1.RemoteCallService/CallFunction";

// gRPC path of zorbe.server.v1.AuthService.
inline constexpr std::string_view kGetInternalWorkingTokenPath =
    "/zorbe.server.v1.AuthService/GetInternalWorkingToken";

// The volume service speaks Connect: a call is a POST to
// <base URL>/<kVolumeServiceName>/<method name>.
inline constexpr std::string_view kVolumeServiceName = "zorbe.volume.v2.VolumeService";

namespace volume_method {
inline constexpr std::string_view kListFiles = "ListFiles";
inline constexpr std::string_view kGetFile = "GetFile";
inline constexpr std::string_view kCreateRef = "CreateRef";
inline constexpr std::string_view kRequestUploadUrls = "RequestUploadURLs";
inline constexpr std::string_view kGetCommitStatus = "GetCommitStatus";
inline constexpr std::string_view kListVolumeVersions = "ListVolumeVersions";
inline constexpr std::string_view kDeleteRef = "DeleteRef";
inline constexpr std::string_view kListRefs = "ListRefs";
inline constexpr std::string_view kDeleteVolume = "DeleteVolume";
inline constexpr std::string_view kGetVolume = "GetVolume";
inline constexpr std::string_view kCommitVersion = "CommitVersion";
inline constexpr std::string_view kCreateVolume = "CreateVolume";
inline constexpr std::string_view kListVolumes = "ListVolumes";
}  // namespace volume_method

}  // namespace zorbe::protos

#endif  // ZORBE_PROTOS_METHODS_H_
