/*
 * Checks how the website and updates clients treat links and which HTTP settings they carry; no
 * test sends a request itself. Most tests run a table of inputs through one call and print the
 * failing input. The website tests get their client from a shared helper, which builds it for the
 * given base address and a fixed user agent. Expected user agents and timeouts are written out as
 * literals, so changing a client's settings means changing them here too.
 */
#include "qv/api/website_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qv/api/updates_client.hpp"
#include "qv/api/url.hpp"
#include "qv/brand/brand.hpp"

namespace qv::api {
namespace {

using namespace std::chrono_literals;

WebsiteClient website(const std::string& base = "https://www.quorvel.com") {
  auto made = WebsiteClient::build(base, "QuorvelVPN/2.0.4 (macOS)");
  EXPECT_TRUE(made) << made.error().text();
  return std::move(*made);
}

TEST(WebsiteClient, IsOwnComparesSchemeHostAndPort) {
  struct Case {
    const char* link;
    bool own;
  };
  const Case cases[] = {
      {"https://www.quorvel.com", true},
      {"https://www.quorvel.com/pricing?x=1#top", true},
      {"https://www.quorvel.com:443/account", true},
      {"HTTPS://WWW.Quorvel.com/a", true},
      {"https://www.quorvel.com:8443/", false},
      {"http://www.quorvel.com/", false},
      {"http://www.quorvel.com:443/", false},
      {"https://quorvel.com/", false},
      {"https://shop.www.quorvel.com/", false},
      {"https://www.quorvel.com.evil.test/", false},
      {"https://user@evil.test/?www.quorvel.com", false},
      {"/pricing", false},
      {"www.quorvel.com/pricing", false},
      {"", false},
      {"vpnapp://www.quorvel.com/", false},
  };
  const auto client = website();
  for (const auto& c : cases) EXPECT_EQ(client.is_own(c.link), c.own) << c.link;

  EXPECT_TRUE(website("http://localhost:8080").is_own("http://localhost:8080/x"));
  // Without a port the link means 80, which is not the base's 8080.
  EXPECT_FALSE(website("http://localhost:8080").is_own("http://localhost/x"));
  EXPECT_TRUE(website("http://site.test").is_own("http://site.test:80/"));
}

// Every lang pair is dropped and one new pair goes at the end of the query, before the fragment:
// lang=de&x=y&lang=it with en becomes x=y&lang=en. An empty path becomes a slash, and the default
// port disappears.
TEST(WebsiteClient, HandoffLinkReplacesTheLanguage) {
  struct Case {
    const char* link;
    const char* language;
    const char* result;
  };
  const Case cases[] = {
      {"https://www.quorvel.com/pricing?a=1&lang=de&b=2", "fr",
       "https://www.quorvel.com/pricing?a=1&b=2&lang=fr"},
      {"https://www.quorvel.com/p?lang=de&x=y&lang=it#plans", "en",
       "https://www.quorvel.com/p?x=y&lang=en#plans"},
      {"https://www.quorvel.com/help#faq", "de", "https://www.quorvel.com/help?lang=de#faq"},
      {"https://www.quorvel.com", "pt-BR", "https://www.quorvel.com/?lang=pt-BR"},
      // Pairs are decoded and written back form-encoded.
      {"https://www.quorvel.com/s?q=a%20b+c&flag&&e=%C3%A9", "de",
       "https://www.quorvel.com/s?q=a+b+c&flag=&e=%C3%A9&lang=de"},
      {"https://www.quorvel.com:443/x", "de", "https://www.quorvel.com/x?lang=de"},
  };
  const auto client = website();
  for (const auto& c : cases) {
    auto link = client.handoff_link(c.link, c.language);
    ASSERT_TRUE(link) << c.link << ": " << link.error().text();
    EXPECT_EQ(*link, c.result) << c.link;
  }

  auto foreign = client.handoff_link("https://evil.test/?lang=de", "fr");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            "unexpected answer: the link https://evil.test/?lang=de is not the website's");
}

TEST(WebsiteClient, ClientSettings) {
  const auto client = website();
  EXPECT_EQ(client.base_url(), "https://www.quorvel.com");
  const auto& settings = client.http().settings();
  EXPECT_EQ(settings.user_agent, "QuorvelVPN/2.0.4 (macOS)");
  EXPECT_EQ(settings.connect_timeout, 10s);
  EXPECT_EQ(settings.total_timeout, 20s);
  EXPECT_EQ(settings.resolver, nullptr);

  // Only the pointer's identity matters below, so resolve is a stub that returns an error if
  // called.
  struct NoHook : ResolveHook {
    Result<std::vector<std::string>, std::string> resolve(const std::string&) override {
      return unexpected(std::string("unused"));
    }
  };
  auto given = std::make_shared<NoHook>();
  auto hooked = WebsiteClient::with_resolver("https://www.quorvel.com", "ua", given);
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->http().settings().resolver, given);
}

TEST(UpdatesClient, ClientSettings) {
  const UpdatesClient updates{std::string(brand::kBrand.updates_url), brand::kBrand.user_agent()};
  auto client = updates.http();
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(client->settings().user_agent, "QuorvelVPN/2.0.4 (macOS)");
  EXPECT_EQ(client->settings().connect_timeout, 15s);
  // nullopt means no total limit is set, where the website client has 20 seconds.
  EXPECT_EQ(client->settings().total_timeout, std::nullopt);
}

TEST(HttpsUrl, OnlyAbsoluteHttpsUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTPS://Example.com", true},
      {" https://example.com/ ", true},
      {"https://127.0.0.1:8443/x", true},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"//example.com/", false},
      {"/relative/path", false},
      {"not a url", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& [text, https] : cases) EXPECT_EQ(is_https_url(text), https) << text;
}

}  // namespace
}  // namespace qv::api
