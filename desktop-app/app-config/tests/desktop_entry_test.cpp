#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "qv/app_config/config.hpp"
#include "qv/brand/brand.hpp"

namespace qv::app_config {
namespace {

// The desktop entry names the app's program, its identifier as the file's name and icon, and the
// brand's link scheme as a handler the desktop sends links of that scheme to.
TEST(DesktopEntry, MatchesTheConfigurationAndTheBrand) {
  const auto config = app_config();
  std::ifstream file(QV_DESKTOP_ENTRY);
  ASSERT_TRUE(file.is_open());
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  EXPECT_EQ(line, "[Desktop Entry]");
  std::map<std::string, std::string> keys;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    EXPECT_TRUE(keys.emplace(line.substr(0, equals), line.substr(equals + 1)).second) << line;
  }
  const std::map<std::string, std::string> expected = {
      {"Type", "Application"},
      {"Name", "Quorvel VPN"},
      {"Exec", config.main_binary_name + " %u"},
      {"Icon", config.identifier},
      {"MimeType", "x-scheme-handler/" + std::string(brand::kBrand.url_scheme) + ";"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(keys[key], value) << key;
  EXPECT_TRUE(std::string(QV_DESKTOP_ENTRY).ends_with("/" + config.identifier + ".desktop"));
}

}  // namespace
}  // namespace qv::app_config
