// The main window's page policy, saved theme and size on its screen.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "link_test_support.hpp"
#include "qv/desktop_shell/page_policy.hpp"

namespace qv::desktop_shell {
namespace {

using desktop_link::testing::TempFolder;

TEST(ClassifyUrl, FourClasses) {
  const struct {
    std::string_view url;
    UrlClass expected;
  } cases[] = {
      {"qv://localhost/index.html", UrlClass::App},
      {"qv://localhost", UrlClass::App},
      {"QV://LocalHost/#/settings", UrlClass::App},
      {"qv://localhost.evil.example/", UrlClass::Other},
      {"qv://other/index.html", UrlClass::Other},
      {"http://qv.localhost/index.html", UrlClass::Other},
      {"http://tauri.localhost/", UrlClass::Other},
      {"about:blank", UrlClass::Inline},
      {"about:srcdoc", UrlClass::Inline},
      {"about:blank#top", UrlClass::Inline},
      {"about:config", UrlClass::Other},
      {"https://www.quorvel.com/terms", UrlClass::Web},
      {"HTTPS://example.com", UrlClass::Web},
      {"https:///nohost", UrlClass::Other},
      {"http://example.com/", UrlClass::Other},
      {"mailto:help@quorvel.com", UrlClass::Other},
      {"javascript:alert(1)", UrlClass::Other},
      {"file:///etc/passwd", UrlClass::Other},
      {"vpnapp://auth/app?code=x", UrlClass::Other},
      {"/index.html", UrlClass::Other},
      {"", UrlClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_url(c.url), c.expected) << c.url;
}

// The two entry points differ: allows_navigation only answers yes or no, while new_window hands
// the address to the callback or drops it.
TEST(PagePolicy, FramesLoadAppInlineAndWebPagesOnly) {
  std::vector<std::string> opened;
  PagePolicy policy([&](std::string_view url) { opened.emplace_back(url); });
  EXPECT_TRUE(policy.allows_navigation("qv://localhost/index.html"));
  EXPECT_TRUE(policy.allows_navigation("about:srcdoc"));
  EXPECT_TRUE(policy.allows_navigation("https://www.youtube-nocookie.com/embed/x"));
  EXPECT_FALSE(policy.allows_navigation("mailto:a@b.c"));
  EXPECT_FALSE(policy.allows_navigation("file:///home/user/dropped.html"));
  EXPECT_FALSE(policy.allows_navigation("vpnapp://auth/app?code=x"));

  policy.new_window("https://www.quorvel.com/contact");
  policy.new_window("mailto:a@b.c");
  policy.new_window("javascript:alert(1)");
  // Of the three requests only the https one reached the callback; mailto: and javascript: were
  // dropped without a word.
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.quorvel.com/contact"});
}

// The policy remembers the first app address it sees. A nullopt lets the load go on, and a
// returned address is the page to go back to.
TEST(PagePolicy, TheMainPageReturnsToTheFirstAppPage) {
  std::vector<std::string> opened;
  PagePolicy policy([&](std::string_view url) { opened.emplace_back(url); });
  // Before the app page is known nothing is undone.
  EXPECT_EQ(policy.page_load_started("https://example.com/"), std::nullopt);
  EXPECT_EQ(policy.page_load_started("qv://localhost/index.html"), std::nullopt);
  // A later app address with another fragment is let through but does not replace the remembered
  // page, as the next check shows.
  EXPECT_EQ(policy.page_load_started("qv://localhost/index.html#/settings"), std::nullopt);
  EXPECT_EQ(policy.app_page(), "qv://localhost/index.html");

  EXPECT_EQ(policy.page_load_started("https://www.quorvel.com/dashboard"),
            "qv://localhost/index.html");
  // Inline pages are allowed in frames, yet the main page may not become one; it is sent back and
  // nothing is opened outside.
  EXPECT_EQ(policy.page_load_started("about:blank"), "qv://localhost/index.html");
  // The example.com load is absent, because it came before the app page was known and so was
  // neither undone nor opened.
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.quorvel.com/dashboard"});
}

// Whitespace around the word is ignored but case counts, so " light \r\n" is Light and "Light" is
// Dark. Whatever else is found, or nothing at all, gives Dark.
TEST(SavedTheme, OnlyLightSelectsTheLightBackground) {
  TempFolder folder;
  const struct {
    std::optional<std::string> content;
    Theme theme;
  } cases[] = {
      {"light", Theme::Light},    {"light\n", Theme::Light},   {" light \r\n", Theme::Light},
      {"Light", Theme::Dark},     {"dark", Theme::Dark},       {"", Theme::Dark},
      {"lightdark", Theme::Dark}, {std::nullopt, Theme::Dark},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that the row without content really runs with no file;
    // removing a missing file is no error.
    std::filesystem::remove(folder.path() / "window-theme");
    // Binary mode keeps "\r\n" as written on every platform.
    if (c.content) std::ofstream(folder.path() / "window-theme", std::ios::binary) << *c.content;
    EXPECT_EQ(saved_theme(folder.path()), c.theme) << c.content.value_or("<no file>");
  }
  EXPECT_EQ(saved_theme(std::nullopt), Theme::Dark);
  // The last row left no file, so the name is free for a directory, which cannot be read as a
  // theme and must also give Dark.
  std::filesystem::create_directory(folder.path() / "window-theme");
  EXPECT_EQ(saved_theme(folder.path()), Theme::Dark);

  const auto light = theme_background(Theme::Light);
  // Channels are fractions from 0 to 1, so multiplying by 255 gives back the colour's byte.
  EXPECT_DOUBLE_EQ(light.red * 255, 0xF5);
  EXPECT_DOUBLE_EQ(light.green * 255, 0xF7);
  EXPECT_DOUBLE_EQ(light.blue * 255, 0xFA);
  const auto dark = theme_background(Theme::Dark);
  EXPECT_DOUBLE_EQ(dark.red * 255, 0x0B);
  EXPECT_DOUBLE_EQ(dark.green * 255, 0x14);
  EXPECT_DOUBLE_EQ(dark.blue * 255, 0x26);
  EXPECT_EQ(dark.alpha, 1.0);
}

// Each dimension is limited on its own: on 800 x 600 the limits are 736 and 552, and both apply. A
// NaN in the work area sets no limit for that dimension, and a NaN window dimension stays NaN.
TEST(WindowSize, AtMostNinetyTwoPercentOfTheWorkArea) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    webview::Size window;
    webview::Size area;
    webview::Size expected;
  } cases[] = {
      {{900, 750}, {1280, 800}, {900, 736}}, {{900, 750}, {1920, 1080}, {900, 750}},
      {{900, 750}, {800, 600}, {736, 552}},  {{900, 750}, {nan, 800}, {900, 736}},
      {{nan, 750}, {1280, 800}, {nan, 736}},
  };
  for (const auto& c : cases) {
    const auto size = clamped_size(c.window, c.area);
    // NaN never equals itself, so it needs its own test; the tolerance absorbs the rounding of
    // 0.92, which has no exact binary form.
    const auto same = [](double a, double b) {
      return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) < 1e-9;
    };
    EXPECT_TRUE(same(size.width, c.expected.width)) << size.width;
    EXPECT_TRUE(same(size.height, c.expected.height)) << size.height;
  }
}

}  // namespace
}  // namespace qv::desktop_shell
