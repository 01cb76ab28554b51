/*
 * Pins the user agent for the built-in brand and for names with unusual spacing, and the form of
 * the service URLs.
 */
#include "qv/brand/brand.hpp"

#include <gtest/gtest.h>

namespace qv::brand {
namespace {

TEST(Brand, UserAgentDropsEveryBlankOfTheName) {
  EXPECT_EQ(kBrand.user_agent(), "QuorvelVPN/2.0.4 (macOS)");

  struct Case {
    std::string_view name;
    std::string_view agent;
  };
  const Case cases[] = {
      {" Quorvel  Secure VPN ", "QuorvelSecureVPN/2.0.4 (macOS)"},
      {"Quorvel", "Quorvel/2.0.4 (macOS)"},
      {"Quorvel\tVPN", "Quorvel\tVPN/2.0.4 (macOS)"},  // only U+0020 is a blank here
  };
  for (const auto& c : cases) {
    // kBrand is constant, so each case renames a copy; version and platform are separate constants
    // and stay the same in every expected agent.
    Brand brand = kBrand;
    brand.name = c.name;
    EXPECT_EQ(brand.user_agent(), c.agent) << c.name;
  }
}

TEST(Brand, EndpointsAreBaseUrlsWithoutTrailingSlash) {
  // The update address has a path and a query, so it is compared whole below instead of being
  // checked as a base URL.
  for (auto url : {kBrand.vpn_api_url, kBrand.website_url}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_FALSE(url.ends_with("/")) << url;
  }
  EXPECT_EQ(kBrand.updates_url, "https://updates.quorvel.com/api/latest?product=quorvel");
}

}  // namespace
}  // namespace qv::brand
