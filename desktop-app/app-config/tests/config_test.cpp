/*
 * Pins the values of the compiled-in configuration, so that a change to one has to be made here as
 * well. The record, its window and its plugin are checked field by field; the policy is checked as
 * the finished header, the version parser with good and bad texts, and the whole context through
 * the thread that builds it.
 */
#include "qv/app_config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qv/app_config/context.hpp"
#include "qv/webview/csp.hpp"

namespace qv::app_config {
namespace {

using webview::Point;
using webview::Size;

TEST(AppConfig, IdentityAndPackage) {
  const auto config = app_config();
  EXPECT_EQ(config.product_name, "Quorvel");
  EXPECT_EQ(config.main_binary_name, "desktop-app");
  EXPECT_EQ(config.version, "2.0.4");
  EXPECT_EQ(config.identifier, "com.bransk.quorvel.direct");
  EXPECT_EQ(config.dev_url, "http://localhost:5173/");
  EXPECT_EQ(config.frontend_dist, "../ui/dist");
  EXPECT_THAT(config.icon_files, ::testing::ElementsAre("icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.ico"));

  const auto package = package_info();
  EXPECT_EQ(package.name, "Quorvel");
  // The empty strings show that the brand's version has no pre-release or build part; equality
  // would notice either.
  EXPECT_EQ(package.version, (SemVer{2, 0, 4, "", ""}));
  EXPECT_EQ(package.description, "The Quorvel VPN window (and tray icon on Windows)");
  EXPECT_EQ(package.package_name, "qv-app");
  EXPECT_FALSE(package.authors.empty());
}

TEST(AppConfig, OneMainWindow) {
  const auto config = app_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const auto* main = config.window("main");
  ASSERT_NE(main, nullptr);
  // An unknown label must give nullptr, not the only window there is.
  EXPECT_EQ(config.window("splash"), nullptr);
  EXPECT_FALSE(main->create_at_start);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Quorvel VPN");
  EXPECT_FALSE(main->title_visible);
  EXPECT_EQ(main->title_bar, webview::TitleBarStyle::overlay);
  EXPECT_EQ(main->controls_position, (Point{18, 26}));
  EXPECT_EQ(main->size, (Size{900, 750}));
  EXPECT_EQ(main->min_size, (Size{800, 600}));
  EXPECT_EQ(main->max_size, std::nullopt);
  EXPECT_EQ(main->position, std::nullopt);
  // Settings that main_window() leaves alone, so this guards the defaults of WindowDefinition.
  // Those expected to be off are negated and named with "!", which lets one loop expect true
  // throughout and print the name that failed.
  const std::pair<const char*, bool> flags[] = {
      {"resizable", main->resizable},
      {"maximizable", main->maximizable},
      {"minimizable", main->minimizable},
      {"closable", main->closable},
      {"visible", main->visible},
      {"focus", main->focus},
      {"decorations", main->decorations},
      {"shadow", main->shadow},
      {"drop_handler", main->drop_handler},
      {"link_previews", main->link_previews},
      {"!fullscreen", !main->fullscreen},
      {"!maximized", !main->maximized},
      {"!accepts_first_click", !main->accepts_first_click},
      {"!transparent", !main->transparent},
      {"!always_on_top", !main->always_on_top},
      {"!always_on_bottom", !main->always_on_bottom},
      {"!all_workspaces", !main->visible_on_all_workspaces},
      {"!content_protected", !main->content_protected},
      {"!zoom_hotkeys", !main->zoom_hotkeys},
      {"!browser_extensions", !main->browser_extensions},
      {"!incognito", !main->incognito},
  };
  for (const auto& [name, value] : flags) EXPECT_TRUE(value) << name;
}

TEST(AppConfig, DeepLinkPlugin) {
  const auto config = app_config();
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins[0].name, "deep-link");
  // Both sides are parsed, so spacing and key order in the stored text don't matter.
  EXPECT_EQ(nlohmann::json::parse(config.plugins[0].json),
            nlohmann::json::parse(R"({"desktop":{"schemes":["vpnapp"]}})"));
}

// The directives must appear in the record's order. Hashes go after 'self' in script-src, those of
// files before those of inline scripts, and the other directives stay as they are. Without hashes
// script-src is just 'self'.
TEST(AppConfig, ContentSecurityPolicyWithHashes) {
  const auto csp = app_config().csp;
  const std::string_view files[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view inline_scripts[] = {"'sha256-CCC='"};
  const struct {
    std::span<const std::string_view> files;
    std::span<const std::string_view> inline_scripts;
    const char* script_src;
  } cases[] = {
      {{}, {}, "script-src 'self';"},
      {files, {}, "script-src 'self' 'sha256-AAA=' 'sha256-BBB=';"},
      {files, inline_scripts, "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC=';"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webview::csp_header(csp, c.files, c.inline_scripts),
              std::string("default-src 'self'; connect-src ipc: http://ipc.localhost 'self'; "
                          "font-src 'self' data:; img-src 'self' data:; ") +
                  c.script_src + " style-src 'self' 'unsafe-inline'; media-src 'self' blob:");
  }
}

// The accepted cases include a '-' inside a pre-release and "0a", which may start with a zero
// because it is not numeric, while "01" is refused. The last case has twenty nines: after nineteen
// the value is already above the limit number() allows before another digit.
TEST(SemVer, ParsesOnlyValidVersions) {
  const struct {
    std::string_view text;
    std::optional<SemVer> version;
  } cases[] = {
      {"2.0.4", SemVer{2, 0, 4, "", ""}},
      {"10.20.30-rc.1+build.5", SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.0.0-0a.x-y", SemVer{1, 0, 0, "0a.x-y", ""}},
      {"2.0", std::nullopt},
      {"2.0.4.1", std::nullopt},
      {"02.0.4", std::nullopt},
      {"2.0.4-01", std::nullopt},
      {"2.0.4-", std::nullopt},
      {"2.0.4-a..b", std::nullopt},
      {"2.0.4+", std::nullopt},
      {"v2.0.4", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.version) << c.text;
}

// Takes the path through the separate thread, so it also covers starting it, joining it and moving
// the context out.
TEST(Context, BuiltOnTheConfigurationThread) {
  auto context = build_context_on_config_thread();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->default_window_icon.width, 32u);
  EXPECT_EQ(context->default_window_icon.height, 32u);
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  // Two permissions per command, so 210 means 105 commands. The 115 grants are one for each
  // distinct command name and shell operation; both numbers change when a command is added.
  EXPECT_EQ(context->permissions.size(), 210u);
  EXPECT_EQ(context->acl.allowed.size(), 115u);
  EXPECT_NE(context->assets.find("/index.html"), nullptr);
}

}  // namespace
}  // namespace qv::app_config
