#include "../src/bridge_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::tunnel::bridge_text {
namespace {

struct RepairCase {
  std::string bytes;
  std::string repaired;
};

TEST(BridgeText, RepairsEachIllFormedSubsequenceWithOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},  // overlong lead byte, then a lone continuation
      {"\xE2\x82", r},      // truncated at the end: one replacement
      {"\xE2\x82"
       "x",
       r + "x"},                            // truncated in the middle
      {"\xED\xA0\x80", r + r + r},          // a surrogate is no prefix of a well-formed sequence
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x94", r},                  // a well-formed prefix of four bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.bytes), c.repaired) << testing::PrintToString(c.bytes);
  }
}

TEST(BridgeText, TrimsUnicodeWhiteSpaceAtTheEndOnly) {
  EXPECT_EQ(trim_end("  line \t\r\n"), "  line");
  EXPECT_EQ(trim_end("line\xC2\xA0\xE2\x80\xA8\xE3\x80\x80"), "line");
  EXPECT_EQ(trim_end("line\xE2\x80\x8B"), "line\xE2\x80\x8B");  // zero-width space is not white
  EXPECT_EQ(trim_end(" \n"), "");
  EXPECT_EQ(trim_end(""), "");
}

}  // namespace
}  // namespace qv::tunnel::bridge_text
