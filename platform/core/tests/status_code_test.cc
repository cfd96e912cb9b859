/*
 * Pins the mapping between status numbers, StatusCode values and their gRPC and Connect spellings.
 * One table drives the checks in both directions, and a second test covers input outside it, which
 * must fall back to the unknown code or name.
 */
#include "zorbe/platform/status_code.h"

#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

TEST(StatusCodeTest, NamesFollowTheWireNumbers) {
  struct Row {
    StatusCode code;
    std::string_view grpc;
    std::string_view connect;
  };
  // A row's position is its wire number: NotFound sits at index 5, so status_code_from_int(5) must
  // return kNotFound. Reordering rows breaks the test.
  constexpr Row kRows[] = {
      {StatusCode::kOk, "Ok", "ok"},
      {StatusCode::kCancelled, "Cancelled", "canceled"},
      {StatusCode::kUnknown, "Unknown", "unknown"},
      {StatusCode::kInvalidArgument, "InvalidArgument", "invalid_argument"},
      {StatusCode::kDeadlineExceeded, "DeadlineExceeded", "deadline_exceeded"},
      {StatusCode::kNotFound, "NotFound", "not_found"},
      {StatusCode::kAlreadyExists, "AlreadyExists", "already_exists"},
      {StatusCode::kPermissionDenied, "PermissionDenied", "permission_denied"},
      {StatusCode::kResourceExhausted, "ResourceExhausted", "resource_exhausted"},
      {StatusCode::kFailedPrecondition, "FailedPrecondition", "failed_precondition"},
      {StatusCode::kAborted, "Aborted", "aborted"},
      {StatusCode::kOutOfRange, "OutOfRange", "out_of_range"},
      {StatusCode::kUnimplemented, "Unimplemented", "unimplemented"},
      {StatusCode::kInternal, "Internal", "internal"},
      {StatusCode::kUnavailable, "Unavailable", "unavailable"},
      {StatusCode::kDataLoss, "DataLoss", "data_loss"},
      {StatusCode::kUnauthenticated, "Unauthenticated", "unauthenticated"},
  };
  // Stops the build when a code is added without a row, and keeps the loop's index inside the
  // table.
  static_assert(std::size(kRows) == kStatusCodeCount);
  for (int i = 0; i < kStatusCodeCount; ++i) {
    const Row& row = kRows[i];
    EXPECT_EQ(status_code_from_int(i), row.code) << i;
    EXPECT_EQ(grpc_code_name(row.code), row.grpc) << i;
    EXPECT_EQ(connect_code_name(row.code), row.connect) << i;
    // kOk does not round-trip: the name "ok" parses to kUnknown, as the next test checks.
    if (row.code != StatusCode::kOk) {
      EXPECT_EQ(connect_code_from_name(row.connect), row.code) << i;
    }
  }
}

TEST(StatusCodeTest, UnknownNumbersAndNamesBecomeUnknown) {
  // The table covers 0 to 16, so -1 and 17 are the nearest numbers outside it.
  for (int n : {-1, 17, 255, 1000}) EXPECT_EQ(status_code_from_int(n), StatusCode::kUnknown) << n;
  EXPECT_EQ(grpc_code_name(static_cast<StatusCode>(200)), "Unknown");
  EXPECT_EQ(connect_code_name(static_cast<StatusCode>(200)), "unknown");
  // Connect names match exactly; success has no Connect error name.
  for (std::string_view text : {"", "ok", "NOT_FOUND", "not_found ", "cancelled", "NotFound"}) {
    // "cancelled" fails because Connect spells it "canceled"; the other near misses differ in
    // case, underscore or a trailing space.
    EXPECT_EQ(connect_code_from_name(text), StatusCode::kUnknown) << text;
  }
}

}  // namespace
}  // namespace zorbe::platform
