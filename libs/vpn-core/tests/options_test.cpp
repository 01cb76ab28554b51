/*
 * Feeds JSON texts to the parsers of the start options and of the network path. Options are read
 * in two stages: parsing the outer text finds the settings and the connect, and a later call to
 * `settings()` yields the settings themselves. A path parses first and is then mapped to a network
 * kind.
 */
#include "qv/vpn_core/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::vpn_core {
namespace {

// Settings may come as a string holding JSON or as an object, with the same result. The unknown
// key `x` is ignored, and a null token reads as no token.
TEST(StartOptions, ReadSettingsAsTextOrRecordAndTheConnect) {
  auto options = parse_options(
      R"({"settings":"{\"kill_switch\":false}","connect":{"token":null,"location":"de"},"x":1})");
  ASSERT_TRUE(options) << options.error();
  ASSERT_TRUE(options->settings);
  auto settings = options->settings->settings();
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->kill_switch);
  ASSERT_TRUE(options->connect);
  EXPECT_EQ(options->connect->location, "de");
  EXPECT_FALSE(options->connect->token);

  auto record = parse_options(R"({"settings":{"kill_switch":true}})");
  ASSERT_TRUE(record) << record.error();
  auto adopted = record->settings->settings();
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->kill_switch);
  EXPECT_FALSE(record->connect);
}

// A good part does not save a bad one: valid settings are lost when the connect lacks its
// location.
TEST(StartOptions, AnyFaultFailsTheWholeText) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {R"({"settings":"{}","connect":{"token":"t"}})", "missing field `location`"},
      {R"({"settings":5})", "data did not match any variant of untagged enum SettingsOption"},
      {R"({"settings":{"kill_switch":"yes"}})",
       "data did not match any variant of untagged enum SettingsOption"},
      {R"({"connect":{"location":"de","location":"fr"}})", "duplicate field `location`"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.text);
    ASSERT_FALSE(options) << c.text;
    // `rfind` from position 0 matches at the start alone, which makes this a prefix test.
    EXPECT_EQ(options.error().rfind(c.error_start, 0), 0u) << options.error();
  }
}

// The string form is not looked into while the outer text is parsed, so its fault leaves the
// connect usable. An object with a wrong type, by contrast, already fails the parse.
TEST(StartOptions, ABadSettingsTextFailsOnlyWhenRead) {
  auto options = parse_options(R"({"settings":"{not json","connect":{"location":"de"}})");
  ASSERT_TRUE(options) << options.error();
  EXPECT_FALSE(options->settings->settings());
  EXPECT_TRUE(options->connect);
}

// An unsatisfied path is None whatever else it says. Wi-Fi counts as open just when `secure` is
// false; null or absent means secured. The interface must be spelled exactly `wifi`, so `WiFi`
// gives Other.
TEST(NetworkPath, BecomesTheNetworkKind) {
  struct Case {
    std::string text;
    network::Kind kind;
  };
  const std::vector<Case> cases = {
      {R"({"satisfied":true,"interface":"wifi","secure":null})", network::Kind::SecuredWifi},
      {R"({"satisfied":true,"interface":"wifi"})", network::Kind::SecuredWifi},
      {R"({"satisfied":true,"interface":"wifi","secure":true})", network::Kind::SecuredWifi},
      {R"({"satisfied":true,"interface":"wifi","secure":false})", network::Kind::OpenWifi},
      {R"({"satisfied":true,"interface":"WiFi","secure":false})", network::Kind::Other},
      {R"({"satisfied":true,"interface":"wi-fi","secure":false})", network::Kind::Other},
      {R"({"satisfied":true,"interface":"wired","secure":null})", network::Kind::Other},
      {R"({"satisfied":true})", network::Kind::Other},
      {R"({"satisfied":false,"interface":"wifi","secure":false})", network::Kind::None},
  };
  for (const auto& c : cases) {
    auto path = parse_path(c.text);
    ASSERT_TRUE(path) << c.text << ": " << path.error();
    EXPECT_EQ(network::name(network_kind(*path)), network::name(c.kind)) << c.text;
  }
}

// `satisfied` is required, must be a boolean and may not appear twice.
TEST(NetworkPath, FaultsDoNotParse) {
  for (const std::string text :
       {R"({"interface":"wifi"})", R"({"satisfied":true,"satisfied":false})",
        R"({"satisfied":"yes"})", "[]"}) {
    EXPECT_FALSE(parse_path(text)) << text;
  }
  EXPECT_EQ(parse_path(R"({"interface":"wifi"})").error().rfind("missing field `satisfied`", 0),
            0u);
}

}  // namespace
}  // namespace qv::vpn_core
