// The update splash: the launcher's bundle rule, its one launch and exact command line, the
// update folder's checks, and the waiter's rules on a virtual clock.

#include "qv/desktop_shell/update_splash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks both ends of the update splash: the launcher that copies the app bundle and starts the
// copy, and the waiter that the copy runs until the new build is in place. Both reach the outside
// through a system object, which the tests replace with a recorder or a scripted clock, so no
// process is started and no real time passes. Files are real, though, and lie in a folder of the
// test's own. The launcher's argument list and the SplashStart given to the waiter hold the same
// facts: version, build, app, pid and relaunch.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a string that
    // can be changed. The folder it makes is open to this user alone.
    std::string pattern = (fs::temp_directory_path() / "qv-splash-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The launcher recognises a bundle by the shape Name.app/Contents/MacOS/program, so the
    // folders must follow it exactly.
    bundle_ = root_ / "opt" / "QuorvelVPN.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    std::ofstream(bundle_ / "Contents" / "MacOS" / "desktop-app") << "app";
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The functions capture the fixture and read executable_ and language_ when they are called, so
  // a test can set these first and the launcher must not outlive the fixture. The pid 1234 is the
  // one that "--pid" has to carry.
  SplashSystem system() {
    return {
        .executable = [this] { return std::optional(executable_); },
        .temporary_folder = [this]() -> Result<fs::path, std::string> { return root_ / "run"; },
        .copy = [](const fs::path& from, const fs::path& to) -> Result<void, std::string> {
          // A real copy, so that a test can look for the copied program. The error_code overload
          // is not used, so a failure here throws and fails the test.
          fs::copy(from, to, fs::copy_options::recursive);
          return {};
        },
        .spawn = [this](const fs::path& program,
                        const std::vector<std::string>& arguments) -> Result<pid_t, std::string> {
          // Records the start instead of making it and returns a made-up pid, which the launcher
          // takes as success.
          started_.push_back({program, arguments});
          return 4242;
        },
        .language = [this] { return language_; },
        .pid = 1234,
    };
  }

  fs::path root_;
  fs::path bundle_;
  // Empty until a test sets it, since whether it lies inside a bundle is what several cases are
  // about.
  fs::path executable_;
  std::string language_;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started_;
};

TEST_F(LauncherTest, StartsTheCopyOnceWithTheExactArguments) {
  executable_ = bundle_ / "Contents" / "MacOS" / "desktop-app";
  language_ = "de";
  SplashLauncher launcher(system());
  EXPECT_TRUE(launcher.begin("2.1.0", "210", true));
  // The second call differs in its relaunch flag and still starts nothing: the first call decides
  // for the life of the launcher.
  EXPECT_FALSE(launcher.begin("2.1.0", "210", false));  // the exit after the framework's call
  ASSERT_EQ(started_.size(), 1u);
  const auto copy = root_ / "run" / "QuorvelVPN-update" / "QuorvelVPN.app";
  EXPECT_EQ(started_[0].first, copy / "Contents" / "MacOS" / "desktop-app");
  // The list opens with the program's own path, as argv does, so the options begin at index 1.
  // "--app" names the original bundle and not the copy, because that is the one being replaced.
  EXPECT_EQ(
      started_[0].second,
      (std::vector<std::string>{(copy / "Contents/MacOS/desktop-app").string(), "--update-splash",
                                "--version", "2.1.0", "--build", "210", "--lang", "de", "--app",
                                bundle_.string(), "--pid", "1234", "--relaunch"}));
  EXPECT_TRUE(fs::exists(copy / "Contents" / "MacOS" / "desktop-app"));
}

TEST_F(LauncherTest, QuittingGivesNoRelaunchAndAnEmptyLanguageIsEnglish) {
  executable_ = bundle_ / "Contents" / "MacOS" / "desktop-app";
  SplashLauncher launcher(system());
  EXPECT_TRUE(launcher.begin("2.1.0", "210", false));
  ASSERT_EQ(started_.size(), 1u);
  const auto& arguments = started_[0].second;
  // The pid's value comes last, which proves that no "--relaunch" follows it.
  EXPECT_EQ(arguments.back(), "1234");
  // Index 0 is the program and 1 is "--update-splash"; version and build with their values take 2
  // to 5, so the language pair sits at 6 and 7.
  EXPECT_EQ(arguments[6], "--lang");
  EXPECT_EQ(arguments[7], "en");
}

TEST_F(LauncherTest, NoSplashOutsideABundleOrWithABadUpdateFolder) {
  EXPECT_EQ(app_bundle_of(root_ / "build" / "desktop-app" / "desktop-app").error(),
            "not in an app bundle (a development build)");
  // "Quorvel.apps" contains ".app" but doesn't end in it, so a search for the text alone would
  // accept it wrongly.
  EXPECT_EQ(app_bundle_of(root_ / "opt" / "Quorvel.apps" / "Contents" / "MacOS" / "x").error(),
            "not in an app bundle (a development build)");
  EXPECT_EQ(*app_bundle_of(bundle_ / "Contents" / "MacOS" / "desktop-app"), bundle_);

  executable_ = root_ / "build" / "desktop-app" / "desktop-app";
  SplashLauncher outside(system());
  EXPECT_FALSE(outside.begin("2.1.0", "210", true));
  EXPECT_TRUE(started_.empty());

  // The update folder lies in the per-user temporary folder, which must be this user's own.
  executable_ = bundle_ / "Contents" / "MacOS" / "desktop-app";
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  fs::create_directories(root_ / "elsewhere");
  ::chmod((root_ / "elsewhere").c_str(), 0700);
  // The target is this user's own and has mode 0700, so being a link is the one reason left to
  // refuse it.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  fs::create_directories(root_ / "theirs");
  ::chmod((root_ / "theirs").c_str(), 0700);
  std::vector<fs::path> refused{root_ / "link"};
  // Giving a folder away needs root, so this case joins the list just when the test runs as root.
  // Its mode stays 0700, which leaves the owner as the reason for refusal.
  if (::geteuid() == 0 && ::chown((root_ / "theirs").c_str(), 65534, 65534) == 0)
    refused.push_back(root_ / "theirs");
  for (const auto& folder : refused) {
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    auto own = system();
    // Puts the real lookup in place of the fixture's fixed folder, so its checks take part in the
    // launch.
    own.temporary_folder = user_temporary_folder;
    SplashLauncher launcher(std::move(own));
    EXPECT_FALSE(launcher.begin("2.1.0", "210", true)) << folder;
    // A refusal has to come before anything is written into the folder.
    EXPECT_FALSE(fs::exists(folder / "QuorvelVPN-update")) << folder;
  }
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", saved, 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(LauncherTest, ForgettingRemovesALinkAsALink) {
  fs::create_directories(root_ / "kept");
  std::ofstream(root_ / "kept" / "file") << "x";
  fs::create_directory_symlink(root_ / "kept", root_ / "run" / "QuorvelVPN-update");
  forget_update_copies(root_ / "run" / "QuorvelVPN-update");
  // symlink_status looks at the link itself. A plain exists() on the path would follow it and
  // answer for the folder behind it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "run" / "QuorvelVPN-update")));
  // Had the removal followed the link, this file would be gone.
  EXPECT_TRUE(fs::exists(root_ / "kept" / "file"));
  // A folder that isn't there is no error; the call must simply return.
  forget_update_copies(root_ / "missing");
}

// A waiter whose time moves only when it sleeps; the script says what each moment shows.
class VirtualWaiter final : public WaiterSystem {
 public:
  Clock::time_point now() override { return Clock::time_point{} + elapsed; }
  // The clock moves here alone, so a run's length is the sum of its sleeps and comes out the same
  // each time.
  void sleep(Clock::duration duration) override { elapsed += duration; }
  // The default end of zero means that the old app is already gone at the first look.
  bool alive(pid_t) override { return elapsed < old_app_ends; }
  // Answers "200" until installed_at and "210" from then on; "210" is the build that the loop
  // below waits for.
  std::optional<std::string> installed_build(const fs::path&) override {
    return elapsed >= installed_at ? "210" : "200";
  }
  bool installer_running() override { return elapsed < installer_ends; }
  bool new_version_running(const fs::path&, pid_t) override { return elapsed >= opened_at; }

  Clock::duration elapsed{};
  Clock::duration old_app_ends{};
  // One hour lies far beyond the 300 s limit, so an event left at its default does not happen
  // within a run.
  Clock::duration installed_at = 1h;
  Clock::duration installer_ends = 1h;
  Clock::duration opened_at = 1h;
};

TEST(UpdateWaiter, RulesOnAVirtualClock) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // Each row has its own script, so no run starts on a clock that another has moved.
    VirtualWaiter script;
    bool relaunch;
    WaitOutcome outcome;
    // The exact end on the virtual clock. With the default script nothing is installed and the
    // installer keeps running, so the 300 s limit ends the wait, at 300250 ms.
    milliseconds ends_at;
  } cases[] = {
      {"installed at the first poll: the rest of 4 s",
       [] {
         // A class with virtual functions is not an aggregate and can't be filled by field name,
         // so a lambda called on the spot sets up the row.
         VirtualWaiter w;
         w.installed_at = 0ms;
         return w;
       }(),
       false, WaitOutcome::installed, 4000ms},
      {"a dead pid: straight to polling",
       [] {
         VirtualWaiter w;
         w.installed_at = 500ms;
         return w;
       }(),
       false, WaitOutcome::installed, 4000ms},
      {"waits for the old app first",
       [] {
         VirtualWaiter w;
         // The 4 s are counted from the start of the wait and not from the end of the old app, so
         // 3 s of waiting for it still give 4000 ms in total.
         w.old_app_ends = 3s;
         w.installed_at = 0ms;
         return w;
       }(),
       false, WaitOutcome::installed, 4000ms},
      {"installer gone 10 s",
       [] {
         VirtualWaiter w;
         // The installer ends at 2 s with nothing installed. Another 10 s are allowed in case the
         // build still appears, and the wait gives up at 12250 ms.
         w.installer_ends = 2s;
         return w;
       }(),
       false, WaitOutcome::installer_ended, 12250ms},
      {"300 s limit", {}, false, WaitOutcome::timed_out, 300250ms},
      {"the new version seen",
       [] {
         VirtualWaiter w;
         w.installed_at = 6s;
         // Installed at 6 s and open at 8 s, the run ends at 9500 ms, 1.5 s after the new version
         // can first be seen.
         w.opened_at = 8s;
         return w;
       }(),
       true, WaitOutcome::installed_and_opened, 9500ms},
      {"the new version not seen within 30 s",
       [] {
         VirtualWaiter w;
         // opened_at keeps its hour, so the 30 s after the installation at 6 s run out, and the
         // wait ends at 36250 ms.
         w.installed_at = 6s;
         return w;
       }(),
       true, WaitOutcome::not_opened, 36250ms},
  };
  // Taken by non-const reference, because the wait moves the clock inside the row's script and the
  // last check reads it from there.
  for (auto& c : cases) {
    SplashStart start;
    start.version = "2.1.0";
    start.build = "210";
    start.app = "/opt/QuorvelVPN.app";
    // Any number will do, since the script ignores the pid and answers by time alone.
    start.pid = 99;
    start.relaunch = c.relaunch;
    EXPECT_EQ(wait_for_install(start, c.script), c.outcome) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(c.script.elapsed), c.ends_at) << c.name;
  }
}

}  // namespace
}  // namespace qv::desktop_shell
