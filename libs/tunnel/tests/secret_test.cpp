/*
 * Checks that SecretText keeps its characters and its closing NUL while it grows, is copied and is
 * moved.
 */
#include "qv/tunnel/secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::tunnel {
namespace {

TEST(SecretTextTest, KeepsItsTextAndNulAcrossGrowth) {
  SecretText text;
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");

  // A plain string grows alongside as the reference. The 200 pieces add up to 1690 characters, so
  // the buffer has to grow repeatedly.
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    text.append(piece);
    expected += piece;
  }
  EXPECT_EQ(text.view(), expected);
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_STREQ(text.c_str(), expected.c_str());
}

TEST(SecretTextTest, CopiesAndMovesKeepTheText) {
  SecretText original("private_key=00");
  const SecretText copy = original;
  SecretText moved = std::move(original);
  EXPECT_EQ(copy.view(), "private_key=00");
  EXPECT_EQ(moved, copy);
  // Appending after the move shows that the NUL still follows the last character.
  moved.push_back('\n');
  EXPECT_STREQ(moved.c_str(), "private_key=00\n");
}

}  // namespace
}  // namespace qv::tunnel
