#include "../src/store_files.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::vpn_core::store_files {
namespace {

TEST(StoreFilesUtf8, AcceptsOnlyStrictUtf8) {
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
}  // namespace qv::vpn_core::store_files
