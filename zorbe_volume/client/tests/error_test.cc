/*
 * Pins the contract of the client's error types: the wire names of the status codes, the mapping
 * from HTTP statuses, and the texts and Python codes built from them. The first tests check name
 * and number conversion in both directions, and the later ones use those codes inside ConnectError
 * and VolumeClientError. Expected strings are compared exactly, so a change in wording, case or
 * spacing fails here.
 */
#include "zorbe/volume/error.h"

#include <gtest/gtest.h>

#include <format>

#include "content/types.h"

namespace zorbe::volume {
namespace {

TEST(ConnectCodeTest, WireNamesRoundTripInGrpcOrder) {
  const char* names[] = {"canceled",          "unknown",        "invalid_argument",
                         "deadline_exceeded", "not_found",      "already_exists",
                         "permission_denied", "resource_exhausted", "failed_precondition",
                         "aborted",           "out_of_range",   "unimplemented",
                         "internal",          "unavailable",    "data_loss",
                         "unauthenticated"};
  // The position in the table is the numeric code minus one: "canceled" is checked as 1 and
  // "unauthenticated" as 16. A name inserted in the middle would shift the expected number of
  // every later one.
  for (int i = 0; i < 16; ++i) {
    StatusCode code = platform::status_code_from_int(i + 1);
    EXPECT_EQ(platform::connect_code_name(code), names[i]);
    EXPECT_EQ(platform::connect_code_from_name(names[i]), code);
    EXPECT_EQ(std::format("{}", platform::connect_code_name(code)), names[i]);
  }
  static_assert(sizeof(StatusCode) == 1);
}

// Matching does no trimming, case folding or alternative spelling, so the double-l "cancelled"
// fails too. kUnknown is both the result for an unmatched text and the value of the real name
// "unknown"; a caller cannot tell the two apart from the code alone.
TEST(ConnectCodeTest, OnlyExactNamesMatch) {
  for (const char* text : {"UNAVAILABLE", " unavailable", "unavailable ", "cancelled", "", "Not_Found",
                           "not_found\n"}) {
    EXPECT_EQ(platform::connect_code_from_name(text), StatusCode::kUnknown) << text;
  }
  EXPECT_EQ(platform::connect_code_from_name("unknown"), StatusCode::kUnknown);
  EXPECT_EQ(platform::connect_code_from_name("unavailable"), StatusCode::kUnavailable);
}

TEST(ConnectErrorTest, HttpStatusTable) {
  struct Case {
    std::uint16_t status;
    StatusCode code;
  };
  // Statuses outside the mapped set fall back to kUnknown, including successes such as 200, the
  // plain 500, and the ends of the 16-bit range. Note that 404 gives kUnimplemented, not
  // kNotFound.
  const Case cases[] = {
      {400, StatusCode::kInvalidArgument}, {401, StatusCode::kUnauthenticated},
      {403, StatusCode::kPermissionDenied}, {404, StatusCode::kUnimplemented},
      {408, StatusCode::kDeadlineExceeded}, {409, StatusCode::kAborted},
      {412, StatusCode::kFailedPrecondition}, {413, StatusCode::kResourceExhausted},
      {429, StatusCode::kUnavailable},     {431, StatusCode::kResourceExhausted},
      {502, StatusCode::kUnavailable},     {503, StatusCode::kUnavailable},
      {504, StatusCode::kUnavailable},     {200, StatusCode::kUnknown},
      {204, StatusCode::kUnknown},         {405, StatusCode::kUnknown},
      {500, StatusCode::kUnknown},         {501, StatusCode::kUnknown},
      {0, StatusCode::kUnknown},           {65535, StatusCode::kUnknown},
  };
  for (const auto& c : cases) {
    ConnectError error = ConnectError::from_http_status(c.status, "msg");
    EXPECT_EQ(error.code(), c.code) << c.status;
    EXPECT_EQ(error.message(), "msg");
  }
  // An empty message stays empty; no default text for the status is put in its place.
  EXPECT_EQ(ConnectError::from_http_status(404, "").message(), "");
}

TEST(VolumeClientErrorTest, DisplayTextsAndPythonCodes) {
  struct Case {
    VolumeClientError error;
    std::string display;
    std::string python_code;
    std::string message;
  };
  const Case cases[] = {
      {VolumeClientError::rpc(StatusCode::kNotFound, "no volume"), "not_found: no volume", "not_found",
       "no volume"},
      {VolumeClientError::rpc(ConnectError(StatusCode::kNotFound, "")), "not_found: ", "not_found", ""},
      {VolumeClientError::transport("boom"), "transport error: boom", "transport", "boom"},
      {VolumeClientError::transport(""), "transport error: ", "transport", ""},
      {VolumeClientError::encode("e"), "encoding error: e", "encode", "e"},
      {VolumeClientError::decode("d"), "decoding error: d", "decode", "d"},
  };
  // For rpc errors the prefix and the Python code are the status name, while the other kinds use
  // fixed words, and the two can differ: encode displays "encoding error: e" but reports "encode".
  // The separator stays even when the message is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(std::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.python_code(), c.python_code);
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(ConnectError(StatusCode::kAborted, "x").to_string(), "aborted: x");
  EXPECT_TRUE(VolumeClientError::rpc(StatusCode::kUnavailable, "").is_rpc(StatusCode::kUnavailable));
  // A transport error carries no status code, so it must not match even kUnknown.
  EXPECT_FALSE(VolumeClientError::transport("x").is_rpc(StatusCode::kUnknown));
}

TEST(VolumeClientErrorTest, ContentErrorsBecomeTransportErrors) {
  auto too_large = content_object_too_large_error(70000000, 67108864);
  EXPECT_TRUE(too_large.is_transport());
  EXPECT_EQ(too_large.message(),
            "content object of 70000000 bytes exceeds the 67108864 byte maximum object size");
  auto missing = content_missing_pack_member_error();
  EXPECT_TRUE(missing.is_transport());
  EXPECT_EQ(missing.message(), "sealed pack is missing an appended file");
}

}  // namespace
}  // namespace zorbe::volume
