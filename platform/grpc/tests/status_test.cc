/*
 * Pins the exact text of GrpcStatus::to_string and the mapping from integers to status codes and
 * their names.
 */
#include "zorbe/platform/grpc/status.h"

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

TEST(GrpcStatusTest, RendersOnOneLine) {
  GrpcStatus refusal{StatusCode::kUnauthenticated, "working token not yet available", {}, {}};
  EXPECT_EQ(refusal.to_string(),
            "status: Unauthenticated, message: \"working token not yet available\", details: [], "
            "metadata: MetadataMap { headers: {} }");

  GrpcStatus full{StatusCode::kInternal, "a \"b\"\\\n\x01", std::string("\x01\xff", 2),
                  {{"content-type", "application/grpc"}, {"authorization", "Bearer secret"}}};
  std::string text = full.to_string();
  EXPECT_EQ(text,
            "status: Internal, message: \"a \\\"b\\\"\\\\\\n\\u{1}\", details: [1, 255], "
            "metadata: MetadataMap { headers: {\"content-type\": Sensitive, \"authorization\": "
            "Sensitive} }");
  // Guards the header value itself, whatever the layout around it.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(GrpcStatusTest, CodeNames) {
  // Indexed by the numeric gRPC code, so the order matters: names[5] is "NotFound".
  const char* names[] = {"Ok", "Cancelled", "Unknown", "InvalidArgument", "DeadlineExceeded",
                         "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted",
                         "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
                         "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  for (int i = 0; i <= 16; ++i) {
    EXPECT_EQ(grpc_code_name(status_code_from_int(i)), names[i]);
  }
  // Integers just outside 0 to 16 become kUnknown.
  EXPECT_EQ(status_code_from_int(17), StatusCode::kUnknown);
  EXPECT_EQ(status_code_from_int(-1), StatusCode::kUnknown);
}

}  // namespace
}  // namespace zorbe::platform
