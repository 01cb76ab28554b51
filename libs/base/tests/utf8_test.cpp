#include "qv/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::base {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, SequencesByTheTableOfWellFormedBytes) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool well_formed;
  };
  const Case cases[] = {
      {"a"sv, 1, true},
      {"\xC3\xA9"sv, 2, true},
      {"\xE2\x82\xAC"sv, 3, true},
      {"\xF0\x9F\x98\x80"sv, 4, true},
      {"\xF4\x8F\xBF\xBF"sv, 4, true},   // U+10FFFF
      {"\xC0\xAF"sv, 1, false},          // overlong lead
      {"\xE0\x80\xAF"sv, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80"sv, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80"sv, 1, false},  // above U+10FFFF
      {"\xF5\x80"sv, 1, false},
      {"\x80"sv, 1, false},      // a lone continuation byte
      {"\xE2\x82"sv, 2, false},  // cut short: its maximal subpart
      {"\xF0\x9F\x98z"sv, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto sequence = next_utf8_sequence(c.bytes);
    EXPECT_EQ(sequence.length, c.length);
    EXPECT_EQ(sequence.well_formed, c.well_formed);
  }
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("d\xC3\xA9j\xC3\xA0 vu \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("ok\xFF"));
  EXPECT_FALSE(is_utf8("cut \xE2\x82"));
  EXPECT_FALSE(is_utf8("nul then bad\0\xC0"sv));
}

TEST(Utf8, WholeTextsAcceptOnlyWellFormedSequences) {
  const std::string_view valid[] = {
      "",
      "plain",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92",
  };
  for (auto text : valid) EXPECT_TRUE(is_utf8(text)) << ::testing::PrintToString(text);

  const std::string_view invalid[] = {
      "\x80",              // continuation without a lead
      "\xC0\xAF",          // overlong two-byte form
      "\xC1\xBF",          // overlong two-byte form
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // surrogate
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead
      "\xFF",
      "a\xC3",         // cut short
      "\xE2\x82",      // cut short
      "\xC3\x28",      // bad continuation
      "\xE2\x82\x28",  // bad continuation
  };
  for (auto text : invalid) EXPECT_FALSE(is_utf8(text)) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace qv::base
