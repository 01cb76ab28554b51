/*
 * Runs a table of links through `openable_url`: web, mail and phone links pass, even with an
 * upper-case scheme, while other schemes, links with nothing usable after the scheme, embedded
 * newlines and bare paths are refused.
 */
#include "qv/webview/opener.hpp"

#include <gtest/gtest.h>

namespace qv::webview {
namespace {

TEST(Opener, OnlyWebMailAndPhoneLinks) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.quorvel.com/help", true},
      {"HTTP://example.com", true},
      {"mailto:help@quorvel.com", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"vpnapp://auth/app?token=x", false},
      {"javascript:alert(1)", false},
      {"https:", false},
      {"https:relative", false},
      {"mailto:", false},
      {"tel:1\n2", false},
      {"", false},
      {"/local/path", false},
  };
  for (const auto& [url, openable] : cases) EXPECT_EQ(openable_url(url), openable) << url;
}

}  // namespace
}  // namespace qv::webview
