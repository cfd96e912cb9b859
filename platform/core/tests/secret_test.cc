/*
 * Checks that Secret gives up its text through expose() alone among the outputs tried here, while
 * streaming and formatting yield a fixed placeholder. The remaining cases follow the bytes through
 * moves, copies and clearing, and test secure_zero on a plain buffer.
 */
#include "zorbe/platform/secret.h"

#include <format>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zorbe::platform {
namespace {

TEST(SecretTest, HoldsAndExposesTheValue) {
  Secret s("token-123");
  EXPECT_EQ(s.expose(), "token-123");
  EXPECT_EQ(s.size(), 9u);
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(Secret().empty());
}

TEST(SecretTest, NeverPrintsTheValue) {
  Secret s("hunter2");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  // std::format does not go through operator<<, so this path needs its own check.
  EXPECT_EQ(std::format("auth={}", s), "auth=[redacted]");
}

TEST(SecretTest, TakingAStringWipesTheSource) {
  std::string source(64, 'k');  // heap-allocated, beyond small-string size
  const char* buffer = source.data();
  Secret s(std::move(source));
  EXPECT_EQ(s.expose(), std::string(64, 'k'));
  EXPECT_TRUE(source.empty());
  // The moved-from string kept its buffer (clear() does not free); its
  // bytes must be zero now.
  if (source.data() == buffer) {
    // Reading through buffer is valid only while source still owns that allocation, hence the
    // pointer comparison first.
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], '\0') << i;
  }
}

TEST(SecretTest, MovingLeavesTheSourceEmpty) {
  Secret a("abc");
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_EQ(b.expose(), "abc");
  Secret c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.expose(), "abc");
}

TEST(SecretTest, ClearReleasesAndSecureZeroZeroes) {
  Secret s("wipe-me");
  s.clear();
  EXPECT_TRUE(s.empty());
  char buf[16];
  // Known non-zero bytes make the zeros found below attributable to secure_zero.
  for (char& ch : buf) ch = 'x';
  secure_zero(buf, sizeof buf);
  for (char ch : buf) EXPECT_EQ(ch, '\0');
}

TEST(SecretTest, EqualityAndCopies) {
  Secret a("same");
  Secret b = a;
  EXPECT_TRUE(a == b);
  // "samf" differs only in its last byte, and the longer text shares all four bytes of "same", so
  // neither a partial comparison nor a prefix match passes.
  EXPECT_FALSE(a == Secret("samf"));
  EXPECT_FALSE(a == Secret("same-but-longer"));
  EXPECT_TRUE(Secret() == Secret(""));
  Secret c("other");
  c = a;
  EXPECT_EQ(c.expose(), "same");
}

}  // namespace
}  // namespace zorbe::platform
