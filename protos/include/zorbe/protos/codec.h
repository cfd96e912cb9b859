// Writing and reading the protocol messages.
//
// Writing follows proto3: plain fields at their default are left out, while a
// set oneof member, a present `optional` field and a present sub-message are
// written even at their defaults; fields go out in ascending number order and
// repeated numbers are packed. Writing never fails.
//
// Reading is strict where libprotobuf is lenient: a known field that arrives
// with another wire type, a string that is not UTF-8, a varint of more than
// ten bytes or above 2^64 - 1, a key above 2^32 - 1 and nesting deeper than
// 100 levels (nested messages, map entries and skipped groups) all fail. Each
// failure names the first fault and the chain of fields that led to it,
// innermost first. Unknown fields are skipped (groups included) and are not
// kept; enum numbers are kept as they arrive.
//
// All functions are reentrant; distinct messages may be coded from several
// threads at once.
#ifndef ZORBE_PROTOS_CODEC_H_
#define ZORBE_PROTOS_CODEC_H_

#include <cstdint>
#include <expected>
#include <format>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "zorbe/platform/bytes.h"

namespace zorbe::protos {

// Why a byte string is not a valid encoding of a message.
struct DecodeError {
  // One enclosing field: the message's name and the field's name (a oneof
  // member is named by its oneof). Names are those of the wire schema,
  // unqualified.
  struct Step {
    std::string message;
    std::string field;
    bool operator==(const Step&) const = default;
  };

  std::vector<Step> path;   // innermost first
  std::string description;  // for example "buffer underflow"

  // "failed to decode Protobuf message: " then "<message>.<field>: " per
  // step, innermost first, then the description.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const DecodeError& error);

// The message's encoding, without a length prefix.
platform::Bytes encode(const google::protobuf::MessageLite& message);

// The varint of the message's encoded length followed by the encoding.
platform::Bytes encode_length_delimited(const google::protobuf::MessageLite& message);

// Appends the varint encoding of `value` (base 128, low group first).
void append_varint(platform::Bytes& out, std::uint64_t value);

// Appends the encoding of `message`, whose ByteSizeLong() was `size` and
// which has not changed since.
void append_encoding(platform::Bytes& out, const google::protobuf::MessageLite& message,
                     std::size_t size);

// Checks that `bytes` is a valid encoding of `type` without building the
// message. Succeeds exactly when decode_into() would.
std::expected<void, DecodeError> check_encoding(std::string_view bytes,
                                                const google::protobuf::Descriptor& type);

// Replaces `out` with the message read from `bytes`. On failure `out` holds
// no meaningful value.
std::expected<void, DecodeError> decode_into(std::string_view bytes,
                                             google::protobuf::Message& out);

// Reads a whole message from `bytes`. An empty input gives the message with
// every field at its default.
template <typename Message>
std::expected<Message, DecodeError> decode(std::string_view bytes) {
  Message message;
  if (auto status = decode_into(bytes, message); !status) {
    return std::unexpected(std::move(status).error());
  }
  return message;
}

template <typename Message>
std::expected<Message, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  return decode<Message>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zorbe::protos

template <>
struct std::formatter<zorbe::protos::DecodeError> : std::formatter<std::string_view> {
  auto format(const zorbe::protos::DecodeError& error, std::format_context& ctx) const {
    return std::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

#endif  // ZORBE_PROTOS_CODEC_H_
