/*
 * Gives each update test an installation that belongs to the user: the built bundle is copied into
 * the world's folder, handed to the user and started from there. SetUp reads the copy's build
 * number and derives the next one; publish_next_build then makes a second copy carrying that
 * number and publishes it through the local service. offer_next_build chains the steps in the
 * order they need: publish, start, tray, check, window. TearDown finds leftover processes by where
 * their executable lies, since an update may start ones the test never launched.
 */
#include "desktop_update_world.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "qv/world/command.hpp"

namespace qv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Three groups, so that publish_next_build can put the first and third back unchanged around a new
// number. The value must be digits only: "41" matches, "4.1" does not.
const std::regex kBuildEntry(R"((<key>CFBundleVersion</key>\s*<string>)([0-9]+)(</string>))");

// Runs a tool of the test; a test failure quoting it when it fails.
::testing::AssertionResult ran(const std::vector<std::string>& argv) {
  auto done = world::check(argv);
  if (done) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << done.error();
}

// Never true for an empty folder or the root: a test skipped before its world was made has
// no folder, and "/" would name every process on the machine.
bool inside(const fs::path& path, const fs::path& folder) {
  if (!folder.is_absolute() || folder == folder.root_path()) return false;
  const auto text = path.native();
  // The added slash keeps siblings out: for the folder "/w/a", "/w/a/app" is inside and
  // "/w/ab/app" is not.
  const auto prefix = folder.native() + "/";
  return text.starts_with(prefix);
}

}  // namespace

void DesktopUpdateWorld::SetUp() {
  if (!fs::exists(built_bundle() / "Contents/Frameworks/QuorvelUpdate.framework")) {
    GTEST_SKIP() << "the build has no update framework (configure with QV_UPDATE_TEST_KEY_PAIR)";
  }
  ASSERT_NO_FATAL_FAILURE(DesktopTrayWorld::SetUp());
  // A skip in the base is no fatal failure, so the line above lets it through and it has to be
  // asked for here.
  if (IsSkipped()) return;
  // The user's own installation: the bundle and the folder it lies in are the user's.
  const auto folder = bundle().parent_path();
  fs::create_directories(folder);
  ASSERT_TRUE(ran({"cp", "-a", "--reflink=auto", built_bundle().native(), bundle().native()}));
  // cp -a keeps the owner of the build's files. The change covers the enclosing folder too,
  // because replacing a bundle needs write access to the folder it lies in.
  ASSERT_TRUE(ran({"chown", "-R", fmt::format("{}:{}", user_.uid, user_.gid), folder.native()}));
  first_build_ = build_of(bundle());
  ASSERT_FALSE(first_build_.empty()) << read_text(bundle() / "Contents/Info.plist");
  // "41" gives "42". The assertion above comes first because stoull throws on an empty string.
  next_build_ = std::to_string(std::stoull(first_build_) + 1);
  app_executable_ = executable();
}

void DesktopUpdateWorld::TearDown() {
  // The app, its splash and the installer, wherever the update left them.
  for (const int signal : {SIGTERM, SIGKILL}) {
    // Listed anew for each signal, so SIGKILL goes only to what is still running up to 5 s after
    // SIGTERM.
    auto left = processes_in(directory_);
    for (const pid_t pid : left) ::kill(pid, signal);
    eventually([&] { return processes_in(directory_).empty(); }, 5s);
  }
  DesktopTrayWorld::TearDown();
}

fs::path DesktopUpdateWorld::built_bundle() {
  // Drops three path parts: "X.app/Contents/MacOS/desktop-app" gives "X.app".
  return bundle_executable().parent_path().parent_path().parent_path();
}

std::string DesktopUpdateWorld::build_of(const fs::path& bundle) {
  std::smatch found;
  // Kept in a variable because the match holds iterators into this string and is read after the
  // search.
  const auto text = read_text(bundle / "Contents/Info.plist");
  if (!std::regex_search(text, found, kBuildEntry)) return {};
  return found[2].str();
}

fs::path DesktopUpdateWorld::update_folder() const {
  return user_.home / ".cache/com.bransk.quorvel.direct/update";
}

fs::path DesktopUpdateWorld::splash_folder() const {
  return session_->runtime_folder() / "QuorvelVPN-update";
}

std::vector<pid_t> DesktopUpdateWorld::processes_in(const fs::path& folder) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only the entries that are a whole positive number; names such as "self" or "meminfo"
    // are passed over.
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::error_code error;
    // Fails for kernel threads and for processes that ended meanwhile; the error code turns that
    // into a skipped entry instead of an exception. For a removed executable Linux appends "
    // (deleted)" to the path, which leaves the folder prefix intact.
    const auto executable = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error);
    if (!error && inside(executable, folder)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

void DesktopUpdateWorld::publish_next_build() {
  // A separate copy, so the installed bundle keeps its first build number and there is something
  // to update.
  const auto release = directory_ / "release" / bundle().filename();
  fs::create_directories(release.parent_path());
  ASSERT_TRUE(ran({"cp", "-a", "--reflink=auto", bundle().native(), release.native()}));
  const auto plist = release / "Contents/Info.plist";
  // The whole text is read before the file is truncated below, and it must outlive `entry`, whose
  // prefix and suffix point into it.
  const auto text = read_text(plist);
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(text, entry, kBuildEntry)) << text;
  std::ofstream(plist, std::ios::trunc)
      << entry.prefix() << entry[1] << next_build_ << entry[3] << entry.suffix();
  // The temporary stream above is closed at the end of its statement, so this reads what really
  // reached the disk.
  ASSERT_EQ(build_of(release), next_build_);
  auto published = world_->service().updates().publish(
      {.version = next_build_, .build = next_build_, .bundle_folder = release});
  ASSERT_TRUE(published.has_value()) << published.error();
}

void DesktopUpdateWorld::start_app_with_updater() {
  start_desktop_app({"--launched-at-login"});
  ASSERT_TRUE(wait_for_log("updates: QuorvelUpdate started", kBound)) << app_log();
}

void DesktopUpdateWorld::check_for_updates(const desktop_session::TrayHost& tray) {
  const auto clicked = tray.click({"Check for Updates…"});
  ASSERT_TRUE(clicked.has_value()) << clicked.error() << "\n" << tray.menu().describe();
}

void DesktopUpdateWorld::press_default_button() {
  // The search waits for a visible window without a limit of its own, hence the timeout, whose
  // non-zero exit status fails the last assertion. The name is a regular expression, anchored to
  // match the full title. Focus is waited for before Return is sent.
  const auto pressed =
      session_->run({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                     fmt::format("^{}$", kUpdateWindow), "windowfocus", "--sync", "key", "Return"});
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  ASSERT_EQ(pressed->status, 0) << pressed->text;
}

std::optional<desktop_session::TopLevel> DesktopUpdateWorld::wait_for_app_titled(
    bool splash, std::chrono::milliseconds bound) const {
  std::optional<desktop_session::TopLevel> found;
  // The bound is rounded up to whole seconds: 1500 ms waits up to 2 s.
  eventually(
      [&] {
        // Opened again on every poll, so a display that cannot be opened yet only costs one round.
        auto display = desktop_session::XDisplay::open(session_->display());
        if (!display) return false;
        for (const auto& window : display->top_levels()) {
          // Both windows carry the same title, so size alone tells them apart. Either dimension
          // differing makes it the app's window.
          const bool splash_sized =
              window.content.width == kSplashWidth && window.content.height == kSplashHeight;
          if (window.title == kTitle && window.viewable && splash_sized == splash) {
            found = window;
            return true;
          }
        }
        return false;
      },
      std::chrono::ceil<std::chrono::seconds>(bound));
  return found;
}

std::unique_ptr<desktop_session::TrayHost> DesktopUpdateWorld::offer_next_build() {
  publish_next_build();
  // A fatal assertion in a helper returns from that helper only, so each step is followed by this
  // check before the next one builds on it.
  if (HasFatalFailure()) return nullptr;
  start_app_with_updater();
  if (HasFatalFailure()) return nullptr;
  auto tray = attach_tray();
  if (tray == nullptr) return nullptr;
  check_for_updates(*tray);
  if (HasFatalFailure()) return nullptr;
  EXPECT_TRUE(wait_for_window(kUpdateWindow, kBound).has_value()) << app_log();
  return tray;
}

}  // namespace qv::e2e
