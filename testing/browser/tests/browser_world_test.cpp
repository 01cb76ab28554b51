#include "browser_world.hpp"

#include <gmock/gmock.h>

#include <algorithm>

namespace qv::browser {
namespace {

using ::testing::HasSubstr;

TEST_F(BrowserWorldTest, LoadsAnHttpsPageOfTheServiceByItsName) {
  const auto page = browser_->open("https://www.quorvel.com/signin?source=desktop");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->url, "https://www.quorvel.com/signin?source=desktop");
  EXPECT_THAT(page->text, HasSubstr("Sign in to Quorvel"));
  // The request came from the machine through the world's link.
  const auto requests = world_->service().requests();
  const auto page_request = std::ranges::find(requests, "/signin", &testing::RecordedRequest::path);
  ASSERT_NE(page_request, requests.end());
  EXPECT_EQ(page_request->headers.at("host"), "www.quorvel.com");
}

TEST_F(BrowserWorldTest, ReportsLinksToTheAppsSchemeWithoutFollowingThem) {
  ASSERT_TRUE(browser_->open("https://www.quorvel.com/signin").has_value());
  world_->service().script("GET", "/opens-app",
                           {.body = "<a href=\"vpnapp://auth/app?code=c1\">Open Quorvel</a>",
                            .content_type = "text/html"});
  ASSERT_TRUE(browser_->open("https://www.quorvel.com/opens-app").has_value());
  const auto clicked = browser_->click("text=Open Quorvel");
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(clicked->url, "https://www.quorvel.com/opens-app");
  EXPECT_EQ(clicked->external, std::vector<std::string>{"vpnapp://auth/app?code=c1"});
}

}  // namespace
}  // namespace qv::browser
