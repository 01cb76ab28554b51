// App links: the plain form the deep-link handler routes by, and query values read as form data.

#include "qv/api/link.hpp"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

TEST(NormaliseLink, HostAndPathLoseCapitalsAndSlashesTheQueryKeepsItsCase) {
  struct Case {
    const char* given;
    const char* plain;
  };
  // A link without slashes after its scheme gains two, and extra slashes before the host or at the
  // end of the path go. A fragment is dropped with all that follows it, so a question mark after
  // the hash starts no query, while a query before the hash stays.
  const Case cases[] = {
      {"vpnapp://auth/app?code=AbC", "vpnapp://auth/app?code=AbC"},
      {"vpnapp://AUTH/App?code=AbC", "vpnapp://auth/app?code=AbC"},
      {"vpnapp:auth/app?code=x", "vpnapp://auth/app?code=x"},
      {"vpnapp:///auth/app//?code=x", "vpnapp://auth/app?code=x"},
      {"vpnapp://auth/app#frag?code=x", "vpnapp://auth/app"},
      {"vpnapp://auth/app?code=x#frag", "vpnapp://auth/app?code=x"},
      {"vpnapp://auth", "vpnapp://auth"},
      {"no scheme here", "no scheme here"},
      {"vpnapp://a b/app", "vpnapp://a b/app"},  // does not parse: kept as received
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_link(c.given), c.plain) << c.given;
}

TEST(ParseLink, GivesSchemeHostPathAndQuery) {
  auto link = parse_link(normalise_link("VPNAPP://Auth/App?code=a%2Bb"));
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(link->scheme, "vpnapp");
  EXPECT_EQ(link->host, "auth");
  EXPECT_EQ(link->path, "/app");
  // The query is still percent-encoded here; decoding is left to query_value.
  EXPECT_EQ(link->query, "code=a%2Bb");

  auto bare = parse_link("vpnapp://auth");
  ASSERT_TRUE(bare);
  // An absent path reads as a single slash, although normalise_link adds none to the same link.
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(parse_link("not a url"));
  EXPECT_FALSE(parse_link("/relative"));
}

TEST(QueryValue, FirstPairDecodedAsFormData) {
  // The first code wins over the later one. In it %2B becomes a plus and the bare plus becomes a
  // space, giving "a+b c".
  const std::optional<std::string> query = "code=a%2Bb+c&state=S&code=second&empty=&bare";
  EXPECT_EQ(query_value(query, "code"), "a+b c");
  EXPECT_EQ(query_value(query, "state"), "S");
  EXPECT_EQ(query_value(query, "empty"), "");
  // A name without an equals sign is present with an empty value, unlike a missing name, which
  // gives nullopt.
  EXPECT_EQ(query_value(query, "bare"), "");
  EXPECT_EQ(query_value(query, "missing"), std::nullopt);
  EXPECT_EQ(query_value(std::nullopt, "code"), std::nullopt);
  // The byte ff is not valid UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD, while
  // the valid pair before it is kept.
  EXPECT_EQ(query_value(std::string("x=%C3%A9%ff"), "x"), "\xC3\xA9\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qv::api
