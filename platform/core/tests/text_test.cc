/*
 * Pins down the byte-level text helpers, from ASCII case folding and HTTP header syntax to UTF-8
 * checking and repair. Small domains, such as the 256 byte values or the whole code point range,
 * are swept against a predicate spelled out in the test, while strings run through rows of input
 * and expected answer. The tests share no state, so order does not matter.
 */
#include "zorbe/platform/text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

using namespace std::string_view_literals;

TEST(TextTest, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lowercase("Content-TYPE: \xC3\x84z@[`{"), "content-type: \xC3\x84z@[`{");
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`', '[' and '{', and the last bytes of the two-byte pair all differ by 0x20, just as
  // 'A' and 'a' do, so folding that flips this bit without a letter range check would call them
  // equal.
  for (const Row& row : {Row{"Retry-After", "retry-after", true}, Row{"", "", true},
                         Row{"ab", "abc", false}, Row{"@", "`", false}, Row{"[", "{", false},
                         Row{"\xC3\x84", "\xC3\xA4", false}, Row{"x-ms-blob-TYPE", "X-MS-Blob-Type", true}}) {
    EXPECT_EQ(ascii_iequals(row.a, row.b), row.equal) << row.a << " / " << row.b;
  }
}

TEST(TextTest, HexDigitValue) {
  // The counter is an int because a char could never reach 256 and the loop would not end. Where
  // char is signed, the cast makes values from 128 up negative, and these must still give -1.
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(static_cast<char>(c)), expected) << c;
  }
}

TEST(TextTest, HeaderSyntax) {
  for (int c = 0; c < 256; ++c) {
    bool expected = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(is_http_token_char(static_cast<unsigned char>(c)), expected) << c;
  }
  EXPECT_TRUE(is_http_token("x-zorbe_server.1~"));
  // Holds no forbidden character, so a scan of the characters alone would accept it.
  EXPECT_FALSE(is_http_token(""));
  EXPECT_FALSE(is_http_token("has space"));
  EXPECT_FALSE(is_http_token("quote\""));

  struct Row {
    std::string_view value;
    bool printable, field;
  };
  // The two predicates part on tab and on bytes above 0x7F, which only a field value may hold. The
  // sv suffix keeps the trailing NUL; as a plain literal the row would end at "nul" and be
  // accepted.
  for (const Row& row : {Row{"", true, true}, Row{"Bearer abc~", true, true}, Row{"a\tb", false, true},
                         Row{"caf\xC3\xA9", false, true}, Row{"a\nb", false, false},
                         Row{"a\x7f", false, false}, Row{"nul\0"sv, false, false}}) {
    EXPECT_EQ(is_printable_ascii(row.value), row.printable) << row.value;
    EXPECT_EQ(is_http_field_value(row.value), row.field) << row.value;
  }
}

TEST(TextTest, Utf8Validation) {
  struct Row {
    std::string_view bytes;
    bool valid;
  };
  // The multi-byte valid rows sit on range edges: U+0080, U+0800, U+D7FF just below the
  // surrogates, U+10000 and U+10FFFF.
  for (const Row& row : {
           Row{"", true}, Row{"plain", true}, Row{"\xC2\x80", true}, Row{"\xE0\xA0\x80", true},
           Row{"\xED\x9F\xBF", true}, Row{"\xF0\x90\x80\x80", true}, Row{"\xF4\x8F\xBF\xBF", true},
           Row{"\xC0\xAF", false},           // overlong
           Row{"\xE0\x80\xAF", false},       // overlong
           Row{"\xED\xA0\x80", false},       // surrogate
           Row{"\xF4\x90\x80\x80", false},   // above U+10FFFF
           Row{"\xF5\x80\x80\x80", false}, Row{"\x80", false}, Row{"\xFF", false},
           Row{"ok\xE2\x82", false},         // truncated at the end
           Row{"\xE2\x28\xA1", false},       // bad continuation
       }) {
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << testing::PrintToString(std::string(row.bytes));
  }
}

TEST(TextTest, UnicodeWhiteSpaceMatchesThePropertyTable) {
  auto listed = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // ASSERT stops at the first mismatch instead of reporting up to a million.
    ASSERT_EQ(is_unicode_white_space(c), listed(c)) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(is_unicode_white_space(0x110000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));  // zero width space is not White_Space
}

TEST(Utf8LossyTest, MaximalInvalidSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(utf8_lossy("plain \xc3\xa9"), "plain \xc3\xa9");
  EXPECT_EQ(utf8_lossy("\xff"), r);
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a" + r + "z");       // truncated 3-byte sequence
  // ED cannot be followed by A0, so ED stands alone and the two stray continuation bytes count
  // separately, making three. E2 82 above is a sound prefix and yields one.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), r + r + r);         // encoded surrogate
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), r);                 // truncated at the end
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), r + r);                 // overlong
}

}  // namespace
}  // namespace zorbe::platform
