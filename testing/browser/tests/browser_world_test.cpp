/*
 * Checks the browser against the local service: a page loads over HTTPS by its public name, and a
 * click on a link of the app's scheme is reported while the page stays open. Both tests also
 * search the requests that the service recorded, which shows that it served the page and what
 * headers the browser sent.
 */
#include "browser_world.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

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
  // Found by path, since a browser may request more than the page itself. The recorded path has no
  // query: "/signin?source=desktop" is kept as "/signin".
  const auto page_request =
      std::ranges::find(requests, "/signin", &local_service::RecordedRequest::path);
  ASSERT_NE(page_request, requests.end());
  EXPECT_EQ(page_request->headers.at("host"), "www.quorvel.com");
}

// A browser that keeps its profile in a folder of the user's, with a switch of the test's.
class KeptProfileBrowserTest : public BrowserWorldTest {
 protected:
  TestBrowser::Options options(const world::WorldUser& user) const override {
    // Starting from the base options keeps the namespace, the user and the CA set.
    auto options = BrowserWorldTest::options(user);
    options.profile = user.home / "profile";
    options.chromium_switches = {"--user-agent=QuorvelTestBrowser/1"};
    return options;
  }
};

TEST_F(KeptProfileBrowserTest, ReportsLinksToTheAppsSchemeWithoutFollowingThem) {
  world_->service().script("GET", "/opens-app",
                           {.body = "<a href=\"vpnapp://auth/app?code=c1\">Open Quorvel</a>",
                            .content_type = "text/html"});
  ASSERT_TRUE(browser_->open("https://www.quorvel.com/opens-app").has_value());
  const auto clicked = browser_->click("text=Open Quorvel");
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ(clicked->url, "https://www.quorvel.com/opens-app");
  EXPECT_EQ(clicked->external, std::vector<std::string>{"vpnapp://auth/app?code=c1"});
  const auto requests = world_->service().requests();
  const auto shown =
      std::ranges::find(requests, "/opens-app", &local_service::RecordedRequest::path);
  ASSERT_NE(shown, requests.end());
  const auto agent = shown->headers.find("user-agent");
  ASSERT_NE(agent, shown->headers.end());
  EXPECT_EQ(agent->second, "QuorvelTestBrowser/1");
  // Chromium names its first profile folder "Default", so finding it here shows that the profile
  // option took effect.
  EXPECT_TRUE(std::filesystem::exists(world_->world().directory() /
                                      fmt::format("home-{}/profile/Default", kUser)));
}

}  // namespace
}  // namespace qv::browser
