/*
 * Each byte string in the table goes through string(), which must return an equal copy of
 * well-formed UTF-8 and nullopt for malformed bytes or a null pointer.
 */
#include "qv/vpn_core/host_text.hpp"

#include <gtest/gtest.h>

namespace qv::vpn_core::host {
namespace {

TEST(HostString, CopiesOnlyWellFormedUtf8) {
  const struct {
    const char* text;
    bool kept;
  } cases[] = {
      {"", true},
      {"{\"satisfied\":true}", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                           // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", false},  // overlong, 4 bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},             // lone continuation
  };
  for (const auto& c : cases) {
    const auto copy = string(c.text);
    EXPECT_EQ(copy.has_value(), c.kept) << c.text;
    // The copy is read only when there is one. An empty string is kept as an empty copy, so it
    // stays distinct from null, which gives nullopt.
    if (copy) {
      EXPECT_EQ(*copy, c.text);
    }
  }
  EXPECT_EQ(string(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qv::vpn_core::host
