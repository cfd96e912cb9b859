#include "zorbe/volume/error.h"

#include <gtest/gtest.h>

#include <format>

namespace zorbe::volume {
namespace {

TEST(ConnectCodeTest, WireNamesRoundTripInGrpcOrder) {
  const char* names[] = {"canceled",          "unknown",        "invalid_argument",
                         "deadline_exceeded", "not_found",      "already_exists",
                         "permission_denied", "resource_exhausted", "failed_precondition",
                         "aborted",           "out_of_range",   "unimplemented",
                         "internal",          "unavailable",    "data_loss",
                         "unauthenticated"};
  for (int i = 0; i < ConnectCode::kCount; ++i) {
    ConnectCode code(static_cast<ConnectCode::Value>(i));
    EXPECT_EQ(code.wire_name(), names[i]);
    EXPECT_EQ(ConnectCode::from_wire_str(names[i]), code);
    EXPECT_EQ(std::format("{}", code), names[i]);
  }
  static_assert(sizeof(ConnectCode) == 1);
}

TEST(ConnectCodeTest, OnlyExactNamesMatch) {
  for (const char* text : {"UNAVAILABLE", " unavailable", "unavailable ", "cancelled", "", "Not_Found",
                           "not_found\n"}) {
    EXPECT_EQ(ConnectCode::from_wire_str(text), ConnectCode::kUnknown) << text;
  }
  EXPECT_EQ(ConnectCode::from_wire_str("unknown"), ConnectCode::kUnknown);
  EXPECT_EQ(ConnectCode::from_wire_str("unavailable"), ConnectCode::kUnavailable);
}

TEST(ConnectErrorTest, HttpStatusTable) {
  struct Case {
    std::uint16_t status;
    ConnectCode code;
  };
  const Case cases[] = {
      {400, ConnectCode::kInvalidArgument}, {401, ConnectCode::kUnauthenticated},
      {403, ConnectCode::kPermissionDenied}, {404, ConnectCode::kUnimplemented},
      {408, ConnectCode::kDeadlineExceeded}, {409, ConnectCode::kAborted},
      {412, ConnectCode::kFailedPrecondition}, {413, ConnectCode::kResourceExhausted},
      {429, ConnectCode::kUnavailable},     {431, ConnectCode::kResourceExhausted},
      {502, ConnectCode::kUnavailable},     {503, ConnectCode::kUnavailable},
      {504, ConnectCode::kUnavailable},     {200, ConnectCode::kUnknown},
      {204, ConnectCode::kUnknown},         {405, ConnectCode::kUnknown},
      {500, ConnectCode::kUnknown},         {501, ConnectCode::kUnknown},
      {0, ConnectCode::kUnknown},           {65535, ConnectCode::kUnknown},
  };
  for (const auto& c : cases) {
    ConnectError error = ConnectError::from_http_status(c.status, "msg");
    EXPECT_EQ(error.code(), c.code) << c.status;
    EXPECT_EQ(error.message(), "msg");
  }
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
      {VolumeClientError::rpc(ConnectCode::kNotFound, "no volume"), "not_found: no volume", "not_found",
       "no volume"},
      {VolumeClientError::rpc(ConnectError(ConnectCode::kNotFound, "")), "not_found: ", "not_found", ""},
      {VolumeClientError::transport("boom"), "transport error: boom", "transport", "boom"},
      {VolumeClientError::transport(""), "transport error: ", "transport", ""},
      {VolumeClientError::encode("e"), "encoding error: e", "encode", "e"},
      {VolumeClientError::decode("d"), "decoding error: d", "decode", "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(std::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.python_code(), c.python_code);
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(ConnectError(ConnectCode::kAborted, "x").to_string(), "aborted: x");
  EXPECT_TRUE(VolumeClientError::rpc(ConnectCode::kUnavailable, "").is_rpc(ConnectCode::kUnavailable));
  EXPECT_FALSE(VolumeClientError::transport("x").is_rpc(ConnectCode::kUnknown));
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
