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

}  // namespace
}  // namespace qv::base
