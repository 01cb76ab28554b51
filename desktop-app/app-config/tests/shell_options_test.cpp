#include "qv/app_config/shell_options.hpp"

#include <gtest/gtest.h>

namespace qv::app_config {
namespace {

// The test is built with the library's own build-kind definitions, so each build checks its
// own answer: a release build never admits the development server or offers developer tools.
TEST(ShellOptions, DevelopmentServerAndToolsOnlyInDebugBuilds) {
  const auto config = app_config();
#ifdef QV_DEV_SERVER
  const std::vector<std::string> expected = {"qv://localhost", "http://localhost:5173"};
#else
  const std::vector<std::string> expected = {"qv://localhost"};
#endif
  EXPECT_EQ(local_origins(config), expected);
#ifdef QV_DEVELOPER_TOOLS
  EXPECT_TRUE(developer_tools());
#else
  EXPECT_FALSE(developer_tools());
#endif
}

TEST(ShellOptions, OriginOfAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:5173/", "http://localhost:5173"},
      {"http://localhost:5173", "http://localhost:5173"},
      {"qv://localhost/index.html?splash=1", "qv://localhost"},
      {"https://example.com/a/b", "https://example.com"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

}  // namespace
}  // namespace qv::app_config
