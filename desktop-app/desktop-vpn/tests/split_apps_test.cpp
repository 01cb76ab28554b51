/*
 * Checks how desktop entries become names, icons and lists of apps, and how the commands turn
 * those into JSON. The fixture plants a home and a system data folder under a temporary root and
 * points the XDG variables at them, so the machine's own apps stay out of the results. Tests write
 * entries and icon files there, then call the lookup functions directly or run the commands to
 * their end. The variables belong to the whole process, so the fixture saves them first and puts
 * them back afterwards.
 */
#include "qv/desktop_vpn/split_apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fstream>

#include "qv/base/encoding.hpp"
#include "qv/desktop_vpn/split_app_commands.hpp"
#include "recording_host.hpp"

namespace qv::desktop_vpn::split {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The PNG signature followed by a marker, not a full image. The marker shows in the resulting data
// URL which of several files was picked.
std::string png(std::string_view marker) {
  return std::string("\x89PNG\r\n\x1a\n") + std::string(marker);
}

std::string data_url(std::string_view bytes) {
  return "data:image/png;base64," + base::base64_encode(bytes);
}

// A planted home and system data folder, named by XDG_DATA_HOME and XDG_DATA_DIRS.
class SplitAppsTest : public ::testing::Test {
 protected:
  SplitAppsTest() {
    char name[] = "/tmp/qv-apps-XXXXXX";
    root_ = ::mkdtemp(name);
    fs::create_directories(home() / "applications");
    fs::create_directories(system() / "applications");
    // Both old values are read before the variables are overwritten, since the destructor has to
    // restore them.
    saved_home_ = getenv_or_none("XDG_DATA_HOME");
    saved_dirs_ = getenv_or_none("XDG_DATA_DIRS");
    ::setenv("XDG_DATA_HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (system().string() + ":" + (root_ / "missing").string()).c_str(), 1);
  }
  ~SplitAppsTest() override {
    restore("XDG_DATA_HOME", saved_home_);
    restore("XDG_DATA_DIRS", saved_dirs_);
    fs::remove_all(root_);
  }

  // Copies the value, because the pointer from getenv may stop being valid once setenv or unsetenv
  // changes the variable.
  static std::optional<std::string> getenv_or_none(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  // A variable that was not set before is removed rather than set to an empty string, so later
  // tests see the same difference.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path home() const { return root_ / "home"; }
  fs::path system() const { return root_ / "system"; }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A desktop entry; empty `name` or `icon` leave the key out.
  fs::path entry(const fs::path& data, std::string_view file, std::string_view name,
                 std::string_view icon = "") {
    std::string text = "[Desktop Entry]\nType=Application\nExec=true\n";
    if (!name.empty()) text += "Name=" + std::string(name) + "\n";
    if (!icon.empty()) text += "Icon=" + std::string(icon) + "\n";
    const auto path = data / "applications" / file;
    write(path, text);
    return path;
  }

  fs::path root_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_dirs_;
};

// The home folder comes first, then the system folders in the order of the variable. A folder that
// does not exist is still listed.
TEST_F(SplitAppsTest, FoldersFollowTheXdgVariables) {
  EXPECT_THAT(application_folders(), ElementsAre(home() / "applications", system() / "applications",
                                                 root_ / "missing" / "applications"));
}

// An entry without a name, an unreadable one and a path that does not exist all fall back to the
// file name. Just a final .desktop is cut off, so x.tar.desktop gives x.tar, while .hidden, .. and
// / stay whole.
TEST_F(SplitAppsTest, NamesFallBackToTheFileName) {
  const auto named = entry(system(), "named.desktop", "Named App");
  const auto unnamed = entry(system(), "org.example.Tool.desktop", "");
  write(system() / "applications" / "broken.desktop", "not a key file");
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {named.string(), "Named App"},
      {unnamed.string(), "org.example.Tool"},
      {(system() / "applications" / "broken.desktop").string(), "broken"},
      {"/nowhere/x.tar.desktop", "x.tar"},
      {"/nowhere/.hidden", ".hidden"},
      {"/nowhere/..", ".."},
      {"/nowhere/plain", "plain"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_details(c.path, true), (AppDetails{c.name, c.path, std::nullopt})) << c.path;
  }
}

// An icon is either an absolute path or a name looked up in the hicolor theme. The file's content
// decides, so a GIF named fake.png gives nothing, nor does an SVG or a name that climbs out with
// "..". For the themed icon 128x128 wins over 48x48, while 512x512 is passed over; 256x256 is
// still accepted for the homed one.
TEST_F(SplitAppsTest, IconsArePngFilesNamedOrThemed) {
  const auto absolute = root_ / "pictures" / "logo.png";
  write(absolute, png("absolute"));
  for (const auto& [size, marker] : std::vector<std::pair<std::string, std::string>>{
           {"48x48", "48"}, {"128x128", "128"}, {"512x512", "512"}, {"64x32", "odd"}}) {
    write(system() / "icons" / "hicolor" / size / "apps" / "themed.png", png(marker));
  }
  // The home folder's theme counts as well; a larger size wins across folders.
  write(home() / "icons" / "hicolor" / "256x256" / "apps" / "homed.png", png("256"));
  write(system() / "icons" / "hicolor" / "32x32" / "apps" / "homed.png", png("32"));
  write(system() / "icons" / "hicolor" / "scalable" / "apps" / "vector.svg", "<svg/>");
  write(root_ / "pictures" / "fake.png", "GIF89a");
  const struct {
    std::string icon;
    std::optional<std::string> expected;
  } cases[] = {
      {absolute.string(), data_url(png("absolute"))},
      {"themed", data_url(png("128"))},
      {"homed", data_url(png("256"))},
      {"vector", std::nullopt},
      {(root_ / "pictures" / "fake.png").string(), std::nullopt},
      {"missing", std::nullopt},
      {"../pictures/logo", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same app.desktop, so just the Icon key differs between cases.
    const auto path = entry(system(), "app.desktop", "App", c.icon);
    EXPECT_EQ(app_icon(path), c.expected) << c.icon;
    // With false as the second argument the icon is left out even when the entry has a usable one.
    EXPECT_EQ(app_details(path.string(), false).icon, std::nullopt) << c.icon;
  }
}

// Names sort without regard to case, but Éclair comes after Zoom, so accented letters are not
// placed beside their plain ones. The app's own entry, the upper-case .DESKTOP suffix and the text
// file are left out, while a folder whose name ends in .desktop is listed under its file name.
TEST_F(SplitAppsTest, InstalledAppsAreSortedWithoutTheAppItself) {
  write(system() / "icons" / "hicolor" / "64x64" / "apps" / "zoom.png", png("zoom"));
  const auto home_zoom = entry(home(), "us.zoom.desktop", "zoom", "zoom");
  const auto system_zoom = entry(system(), "zoom.desktop", "Zoom");
  const auto eclair = entry(system(), "eclair.desktop", "Éclair");
  const auto alpha = entry(system(), "alpha.desktop", "alpha");
  const auto beta = entry(system(), "beta.desktop", "Beta");
  entry(system(), "com.bransk.quorvel.direct.desktop", "Quorvel VPN");
  entry(system(), "Upper.DESKTOP", "Upper");
  fs::create_directories(system() / "applications" / "Folder.desktop");
  write(system() / "applications" / "readme.txt", "text");

  const auto listed = installed_apps(application_folders());
  std::vector<std::string> names;
  for (const auto& app : listed) names.push_back(app.name);
  EXPECT_THAT(names, ElementsAre("alpha", "Beta", "Folder", "zoom", "Zoom", "Éclair"));
  // The two names differ by case alone, so the path and icon are checked to tell the home folder's
  // entry from the system one.
  EXPECT_EQ(listed[3], (AppDetails{"zoom", home_zoom.string(), data_url(png("zoom"))}));
  EXPECT_EQ(listed[4].path, system_zoom.string());
  EXPECT_EQ(listed[2].icon, std::nullopt);
}

// The blocking pool's work holds no work of the context: a guard keeps it running until the
// answer is in.
template <class T>
T run_command(asio::awaitable<T> operation) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::optional<T> out;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr, T value) {
    out = std::move(value);
    // Without this the guard would keep run() from returning. It is released after the value is
    // stored, so the result is there once run() ends.
    guard.reset();
  });
  context.run();
  return std::move(out).value();
}

// An empty request gives an empty array, and a path that is gone still gets an element, named from
// the path and with a null icon, so answers match the requested paths one for one. Listing without
// a host gives an empty array too.
TEST_F(SplitAppsTest, CommandsAnswerArraysAndPickedPaths) {
  auto host = std::make_shared<testing::RecordingHost>();
  const auto named = entry(system(), "named.desktop", "Named");
  EXPECT_EQ(run_command(app_details_command(host, {})).dump(), "[]");
  EXPECT_EQ(run_command(app_details_command(host, {named.string(), "/gone/Old.desktop"})),
            json::Json::parse(
                R"([{"name":"Named","path":")" + named.string() +
                R"(","icon":null},{"name":"Old","path":"/gone/Old.desktop","icon":null}])"));
  EXPECT_EQ(
      run_command(installed_apps_command(host)),
      json::Json::parse(R"([{"name":"Named","path":")" + named.string() + R"(","icon":null}])"));
  EXPECT_EQ(run_command(installed_apps_command(nullptr)).dump(), "[]");

  // The host answers from this list in turn: a path, then a cancelled choice. The third call finds
  // the list used up and also answers null, yet its title is recorded.
  host->picks = {std::string("/usr/share/applications/a.desktop"), std::nullopt};
  EXPECT_EQ(run_command(pick_app_command(host, "Choose")).dump(),
            R"("/usr/share/applications/a.desktop")");
  EXPECT_EQ(run_command(pick_app_command(host, "Again")).dump(), "null");
  EXPECT_EQ(run_command(pick_app_command(host, "Unanswered")).dump(), "null");
  EXPECT_THAT(host->titles, ElementsAre("Choose", "Again", "Unanswered"));
}

}  // namespace
}  // namespace qv::desktop_vpn::split
