#include "qv/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::base {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0key\xE3\x80\x80", "key"},    // no-break and ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89\n", "x"},  // line separator, thin space
      {"\xC2\xA1x", "\xC2\xA1x"},            // a non-space character that shares a lead byte
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},    // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(ForEachPiece, VisitsEmptyPiecesAndStopsWhenAsked) {
  std::vector<std::string> seen;
  EXPECT_TRUE(for_each_piece("a,,b,", ',', [&](std::string_view p) {
    seen.emplace_back(p);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b", ""}));
  seen.clear();
  EXPECT_FALSE(for_each_piece("a,b,c", ',', [&](std::string_view p) {
    seen.emplace_back(p);
    return p != "b";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACharacterWithAMark) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026 [1 bytes cut]"},
      {"", 0, ""},
      // "é" is two bytes: a cut inside it keeps the character out.
      {"a\u00e9b", 2, "a\u2026 [3 bytes cut]"},
      {"\u00e9\u00e9", 2, "\u00e9\u2026 [2 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace qv::base
