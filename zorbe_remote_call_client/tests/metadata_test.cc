/*
 * Checks which pairs insert_metadata lets into a MetadataMap and what its error reports for the
 * rest. The tests go from keys to values, then to metadata_map, which takes a whole list and
 * returns either a filled map or the error of one pair. Stored keys are lower case, while errors
 * quote the key as the caller wrote it.
 */
#include "zorbe/remote_call/metadata.h"

#include <gtest/gtest.h>

namespace zorbe::remote_call {
namespace {

using Kind = RemoteCallError::Kind;

TEST(MetadataTest, AcceptedKeysAreLowerCased) {
  MetadataMap map;
  // "bin" and "xbin" pass because the refused suffix is "-bin", hyphen included.
  for (const char* key : {"x-trace", "X-Trace-ID", "bin", "xbin", "a.b_c-d", "0abc"}) {
    EXPECT_TRUE(insert_metadata(map, key, "v")) << key;
  }
  EXPECT_NE(map.find("x-trace-id"), nullptr);
  EXPECT_EQ(map.find("X-Trace-ID"), nullptr);
  // 65535 bytes is the longest key accepted; the next test refuses 65536.
  EXPECT_TRUE(insert_metadata(map, std::string(65535, 'k'), "v"));
}

TEST(MetadataTest, RefusedKeysNameTheKeyAsGiven) {
  const std::string refused[] = {"",        "has space", ":path", std::string(65536, 'k'),
                                 "X-DATA-BIN", "-bin",   "a/b",   "caf\xc3\xa9",
                                 // Valid header names that the transport cannot send.
                                 "a\"b",    "a!b",      "a~b"};
  for (const auto& key : refused) {
    // A new map for each key, so the empty() check below shows that this refusal stored nothing.
    MetadataMap map;
    auto result = insert_metadata(map, key, "value");
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error().kind(), Kind::kInvalidMetadataKey);
    EXPECT_EQ(result.error().text(), key);
    EXPECT_EQ(result.error().detail(), "invalid gRPC metadata key name");
    EXPECT_TRUE(map.empty());
  }
}

TEST(MetadataTest, ValueRules) {
  for (const char* value : {"", "plain text", "~!@#$%^&*()"}) {
    MetadataMap map;
    EXPECT_TRUE(insert_metadata(map, "k", value)) << value;
  }
  // Control bytes, and tab or bytes above 0x7E, which the transport cannot send.
  for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                  std::string("a\x7f"), std::string("a\tb"), std::string("caf\xc3\xa9")}) {
    MetadataMap map;
    // The mixed-case key shows that the message keeps the caller's spelling; the refused value
    // does not appear in the text.
    auto result = insert_metadata(map, "Secret-Key", value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::kInvalidMetadataValue);
    EXPECT_EQ(result.error().to_string(),
              "invalid metadata value for `Secret-Key`: failed to parse metadata value");
  }
  // The key is checked first.
  MetadataMap map;
  EXPECT_EQ(insert_metadata(map, "bad key", "bad\n").error().kind(), Kind::kInvalidMetadataKey);
}

TEST(MetadataTest, MapKeepsLastPairPerKeyAndStopsAtFirstError) {
  // "A" and "a" meet under the stored key "a", so three pairs leave two entries and "3" replaces
  // "1".
  auto map = metadata_map({{"A", "1"}, {"b", "2"}, {"a", "3"}});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(*map->find("a"), "3");
  EXPECT_TRUE(metadata_map({})->empty());

  // The third pair is bad as well, so an error naming "second bad" proves that the later pair did
  // not replace the first failure.
  auto failed = metadata_map({{"ok", "1"}, {"second bad", "x"}, {"third bad", "\n"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "second bad");
}

}  // namespace
}  // namespace zorbe::remote_call
