#include "zorbe/protos/codec.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <format>
#include <limits>
#include <mutex>

#include "zorbe/platform/text.h"

namespace zorbe::protos {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr int kMaxDepth = 100;

// Wire types as numbered on the wire.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::string_view kWireTypeNames[] = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit",
};

// libprotobuf logs parse and serialize complaints to stderr from inside the
// user's process; the errors it would describe are reported as values here.
void silence_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

// The wire name of a message in error paths. The schema spells the upload-URL
// messages "URLs"; their wire-facing names are "UrLs".
std::string message_name(const Descriptor& type) {
  std::string name = type.name();
  if (auto at = name.find("URLs"); at != std::string::npos) name.replace(at, 4, "UrLs");
  return name;
}

std::string field_name(const FieldDescriptor& field) {
  if (const auto* oneof = field.real_containing_oneof()) return oneof->name();
  return field.name();
}

// Walks an encoding against a descriptor the way a strict reader consumes
// it: fields in byte order, nested lengths checked after their last field,
// every read bounded by the end of the whole input.
class Walker {
 public:
  explicit Walker(std::string_view bytes)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  std::expected<void, DecodeError> top(const Descriptor& type) {
    while (p_ < end_) {
      if (auto r = field(type, 0, /*name_steps=*/true); !r) return r;
    }
    return {};
  }

 private:
  using Result = std::expected<void, DecodeError>;

  static std::unexpected<DecodeError> fail(std::string description) {
    return std::unexpected(DecodeError{{}, std::move(description)});
  }

  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) return false;  // above 2^64 - 1
        out = value;
        return true;
      }
    }
    return false;
  }

  Result key(std::uint32_t& tag, int& wire_type) {
    std::uint64_t k;
    const std::uint8_t* start = p_;
    if (!varint(k)) return fail("invalid varint");
    // A 32-bit key takes at most five bytes; libprotobuf refuses a longer
    // one even when its value would fit, so the two readers must agree.
    if (k > 0xFFFFFFFFu || p_ - start > 5) return fail(std::format("invalid key value: {}", k));
    wire_type = static_cast<int>(k & 7);
    if (wire_type > kThirtyTwoBit) return fail(std::format("invalid wire type value: {}", wire_type));
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return {};
  }

  static Result expect(int actual, int expected) {
    if (actual == expected) return {};
    return fail(std::format("invalid wire type: {} (expected {})", kWireTypeNames[actual],
                            kWireTypeNames[expected]));
  }

  // Reads a length and checks it against the rest of the input; on success
  // returns where the delimited part ends. Like keys, libprotobuf reads a
  // length in at most five bytes, so a longer (zero-padded) one is refused.
  Result length(const std::uint8_t*& limit) {
    std::uint64_t len;
    const std::uint8_t* start = p_;
    if (!varint(len) || p_ - start > 5) return fail("invalid varint");
    if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    limit = p_ + len;
    return {};
  }

  Result skip_bytes(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) return fail("buffer underflow");
    p_ += n;
    return {};
  }

  // One key and its value, inside a message of `type` at nesting `depth`.
  Result field(const Descriptor& type, int depth, bool name_steps) {
    std::uint32_t tag;
    int wire_type;
    if (auto r = key(tag, wire_type); !r) return r;
    const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(tag));
    if (f == nullptr) {
      saw_unknown_ = true;
      return skip(wire_type, tag, depth);
    }
    auto r = f->is_map() ? map_entry(*f, wire_type, depth) : value(*f, wire_type, depth);
    if (!r && name_steps) r.error().path.push_back({message_name(type), field_name(*f)});
    return r;
  }

  // The fields of a length-delimited message body. Map entries do not name
  // themselves in error paths: the map field stands for them.
  Result body(const Descriptor& type, int depth, bool name_steps) {
    const std::uint8_t* limit;
    if (auto r = length(limit); !r) return r;
    while (p_ < limit) {
      if (auto r = field(type, depth, name_steps); !r) return r;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return {};
  }

  Result map_entry(const FieldDescriptor& f, int wire_type, int depth) {
    if (auto r = expect(wire_type, kLengthDelimited); !r) return r;
    if (depth >= kMaxDepth) return fail("recursion limit reached");
    return body(*f.message_type(), depth + 1, /*name_steps=*/false);
  }

  static int wire_type_of(const FieldDescriptor& f) {
    switch (f.type()) {
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        return kSixtyFourBit;
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        return kThirtyTwoBit;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        return kLengthDelimited;
      case FieldDescriptor::TYPE_GROUP:
        return kStartGroup;
      default:
        return kVarint;
    }
  }

  // One scalar of a numeric field, whose wire type is already known.
  Result number(int wire_type) {
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored;
        if (!varint(ignored)) return fail("invalid varint");
        return {};
      }
      case kSixtyFourBit:
        return skip_bytes(8);
      default:
        return skip_bytes(4);
    }
  }

  Result value(const FieldDescriptor& f, int wire_type, int depth) {
    const int expected = wire_type_of(f);
    // Repeated numbers come packed or one by one.
    if (f.is_packable() && wire_type == kLengthDelimited) {
      const std::uint8_t* limit;
      if (auto r = length(limit); !r) return r;
      while (p_ < limit) {
        if (auto r = number(expected); !r) return r;
      }
      if (p_ != limit) return fail("delimited length exceeded");
      return {};
    }
    if (auto r = expect(wire_type, expected); !r) return r;
    switch (f.type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        if (depth >= kMaxDepth) return fail("recursion limit reached");
        return body(*f.message_type(), depth + 1, /*name_steps=*/true);
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        const std::uint8_t* limit;
        if (auto r = length(limit); !r) return r;
        const std::uint8_t* start = p_;
        p_ = limit;
        if (f.type() == FieldDescriptor::TYPE_STRING && !platform::is_valid_utf8(std::string_view(
                                                             reinterpret_cast<const char*>(start),
                                                             static_cast<std::size_t>(limit - start)))) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return {};
      }
      case FieldDescriptor::TYPE_GROUP:
        return skip(wire_type, static_cast<std::uint32_t>(f.number()), depth);
      default:
        return number(expected);
    }
  }

  // An unknown field, skipped whole; a group is one nesting level.
  Result skip(int wire_type, std::uint32_t tag, int depth) {
    switch (wire_type) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return number(wire_type);
      case kLengthDelimited: {
        const std::uint8_t* limit;
        if (auto r = length(limit); !r) return r;
        p_ = limit;
        return {};
      }
      case kStartGroup: {
        if (depth >= kMaxDepth) return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner_tag;
          int inner_type;
          if (auto r = key(inner_tag, inner_type); !r) return r;
          if (inner_type == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return {};
          }
          if (auto r = skip(inner_type, inner_tag, depth + 1); !r) return r;
        }
      }
      default:
        return fail("unexpected end group tag");
    }
  }

 public:
  bool saw_unknown_ = false;

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const Step& step : path) {
    text += step.message;
    text += '.';
    text += step.field;
    text += ": ";
  }
  text += description;
  return text;
}

std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
  return out << error.to_string();
}

void append_varint(platform::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_encoding(platform::Bytes& out, const google::protobuf::MessageLite& message,
                     std::size_t size) {
  silence_library_logging();
  const std::size_t at = out.size();
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(out.data() + at);
}

platform::Bytes encode(const google::protobuf::MessageLite& message) {
  platform::Bytes out;
  append_encoding(out, message, message.ByteSizeLong());
  return out;
}

platform::Bytes encode_length_delimited(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  platform::Bytes out;
  out.reserve(size + 10);
  append_varint(out, size);
  append_encoding(out, message, size);
  return out;
}

std::expected<void, DecodeError> check_encoding(std::string_view bytes, const Descriptor& type) {
  return Walker(bytes).top(type);
}

std::expected<void, DecodeError> decode_into(std::string_view bytes,
                                             google::protobuf::Message& out) {
  silence_library_logging();
  // libprotobuf takes sizes as int; nothing this large is ever a valid answer.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DecodeError{{}, "message too large"});
  }
  Walker walker(bytes);
  if (auto r = walker.top(*out.GetDescriptor()); !r) return r;
  // The walk has accepted every byte, so libprotobuf has nothing left to
  // refuse; a refusal here would be a disagreement between the two readers.
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(DecodeError{{}, "malformed message"});
  }
  if (walker.saw_unknown_) out.DiscardUnknownFields();
  return {};
}

}  // namespace zorbe::protos
