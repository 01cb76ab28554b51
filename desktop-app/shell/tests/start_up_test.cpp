// Start-up: the launch modes and the splash's arguments, the log's filter and colour, the
// failure policy and the exit of a configuration that cannot be built, the app language, the
// desktop plugin's reactions to the run events.

#include "qv/desktop_shell/start_up.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "link_test_support.hpp"
#include "qv/desktop_shell/desktop_setup.hpp"
#include "qv/desktop_shell/failure_policy.hpp"
#include "qv/desktop_shell/language.hpp"
#include "qv/desktop_shell/launch.hpp"
#include "qv/desktop_shell/log_setup.hpp"
#include "qv/desktop_shell/run_events.hpp"
#include "qv/desktop_shell/runtime.hpp"

namespace qv::desktop_shell {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using desktop_link::testing::TempFolder;

// Checks the decisions taken while the app starts, mostly as tables of inputs and expected results
// run through one loop. Most of the functions under test are handed their input as arguments, so a
// row needs no set-up; the temporary folder, language and exit tests also change environment
// variables, which the whole process shares. The failure tests run their statement in a child
// process, because it is meant to end that process. This helper builds the argument lists, which
// hold the options without a program name in front.
std::vector<std::string> words(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

// The option may stand at any position but must be a whole argument. With a value attached, or
// inside a sign-in link, it does not count, so a link can't turn a normal launch into a splash.
TEST(LaunchMode, OnlyTheExactOptionSelectsTheSplash) {
  EXPECT_FALSE(is_splash_launch({}));
  EXPECT_TRUE(is_splash_launch(words({"--version", "2", "--update-splash"})));
  EXPECT_FALSE(is_splash_launch(words({"--update-splash=1"})));
  EXPECT_FALSE(is_splash_launch(words({"vpnapp://auth/app?code=--update-splash"})));
}

TEST(SplashArguments, ValuesPageAndDataFolder) {
  const fs::path temporary = "/run/user/1000";
  const struct {
    // The order of the options is free, as the second row shows, and "--relaunch" may stand
    // between the others.
    std::vector<std::string> arguments;
    // False means that read_splash_start gives no value. Version, build, app and pid are required;
    // a missing "--lang", or one with no value after it, falls back to "en".
    bool complete;
    // Read as a signed 32-bit number that must fill the whole argument: "+7" is 7 and -2147483648
    // still fits, while 2147483648, "4x" and "+-3" make the arguments incomplete.
    std::int32_t pid;
    // The version is form-encoded: "2 beta" becomes "2+beta" and "v&1=é" becomes "v%261%3D%C3%A9",
    // so it can't add parameters of its own. "reopens=0" is appended when "--relaunch" is absent.
    std::string page;
  } cases[] = {
      {words({"--update-splash", "--version", "2.1.0", "--build", "210", "--app", "/opt/Q.app",
              "--pid", "42", "--lang", "de"}),
       true, 42, "index.html?splash=1&version=2.1.0&lang=de&reopens=0"},
      {words({"--relaunch", "--pid", "+7", "--app", "/a", "--build", "1", "--version", "2 beta",
              "--update-splash"}),
       true, 7, "index.html?splash=1&version=2+beta&lang=en"},
      {words({"--update-splash", "--version", "v&1=é", "--build", "1", "--app", "/a", "--pid",
              "-2147483648", "--lang"}),
       true, -2147483648, "index.html?splash=1&version=v%261%3D%C3%A9&lang=en&reopens=0"},
      // The first occurrence counts.
      {words({"--update-splash", "--version", "1", "--version", "2", "--build", "1", "--app", "/a",
              "--pid", "1"}),
       true, 1, "index.html?splash=1&version=1&lang=en&reopens=0"},
      {words({"--update-splash", "--version", "1", "--build", "1", "--app", "/a", "--pid", "4x"}),
       false, 0, ""},
      {words({"--update-splash", "--version", "1", "--build", "1", "--app", "/a", "--pid"}), false,
       0, ""},
      {words({"--update-splash", "--version", "1", "--build", "1", "--pid", "3"}), false, 0, ""},
      {words({"--update-splash", "--version", "1", "--build", "1", "--app", "/a", "--pid",
              "2147483648"}),
       false, 0, ""},
      {words({"--update-splash", "--version", "1", "--build", "1", "--app", "/a", "--pid", "+-3"}),
       false, 0, ""},
  };
  for (const auto& c : cases) {
    auto start = read_splash_start(c.arguments, temporary);
    ASSERT_EQ(start.has_value(), c.complete) << c.arguments.size() << " " << c.page;
    // The expected pid and page of an incomplete row are placeholders and are not compared.
    if (!start) continue;
    EXPECT_EQ(start->pid, c.pid);
    EXPECT_EQ(start->page, c.page);
    EXPECT_EQ(start->webview_data, temporary / "QuorvelVPN-update" / "webview");
  }
  // Compares the whole struct once, which covers the fields that the table leaves out: version,
  // build, language, app and the relaunch flag.
  auto full =
      read_splash_start(words({"--update-splash", "--version", "3", "--build", "300", "--app",
                               "/opt/Q.app", "--pid", "9", "--lang", "ja", "--relaunch"}),
                        temporary);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (SplashStart{"3", "300", "ja", "/opt/Q.app", 9, true,
                                "index.html?splash=1&version=3&lang=ja",
                                temporary / "QuorvelVPN-update" / "webview"}));
}

// The steps build on each other through the two XDG variables. The cache folder is set from the
// start, so a refusal of the runtime folder also shows that no fallback to the cache takes place.
TEST(TemporaryFolder, RuntimeFolderOrAPrivateCacheFolderNeverAnOpenOne) {
  TempFolder home;
  const auto runtime = home.path() / "runtime";
  fs::create_directory(runtime);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);

  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A folder with mode 0700 is returned as it is, with nothing appended.
  EXPECT_EQ(user_temporary_folder().value_or(""), runtime);

  ::chmod(runtime.c_str(), 0755);
  // Mode 0755 lets others read the folder, and that is enough to refuse it.
  EXPECT_FALSE(user_temporary_folder().has_value());

  fs::create_directory_symlink(home.path() / "cache", home.path() / "link");
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "link").c_str(), 1);
  // A symbolic link is refused as the runtime folder, since whoever controls the link decides
  // where the files go.
  EXPECT_FALSE(user_temporary_folder().has_value());

  ::unsetenv("XDG_RUNTIME_DIR");
  const auto made = home.path() / "cache" / "com.bransk.quorvel.direct" / "tmp";
  // With no runtime folder named, the call creates the cache path, including parents that did not
  // exist before.
  EXPECT_EQ(user_temporary_folder().value_or(""), made);
  struct stat info {};
  // lstat describes the entry itself and does not follow a link, so the mode checked next is that
  // of the path returned.
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(made.c_str(), 0777);
  // A folder that already exists is checked again on each call, and one opened to others is
  // refused rather than set back to 0700.
  EXPECT_FALSE(user_temporary_folder().has_value());
  ::unsetenv("XDG_CACHE_HOME");
}

// A bare level covers targets without a directive of their own, and the more specific target wins:
// with "qv_desktop=error,qv_desktop::window=debug" the window logs debug while qv_desktop drops a
// warning.
TEST(LogFilter, DirectivesFromTheVariable) {
  const struct {
    // No value means that the variable is unset, which gives info. An empty value is something
    // else and lets just errors through. Bytes that are not UTF-8, as in "\xff", act like an unset
    // variable.
    std::optional<std::string_view> value;
    Level level;
    std::string_view target;
    bool accepted;
  } cases[] = {
      {std::nullopt, Level::info, "qv_desktop", true},
      {std::nullopt, Level::debug, "qv_desktop", false},
      {"debug", Level::debug, "qv_desktop", true},
      {"warn,qv_desktop_link=trace", Level::trace, "qv_desktop_link", true},
      {"warn,qv_desktop_link=trace", Level::info, "qv_desktop", false},
      {"qv_desktop=error,qv_desktop::window=debug", Level::debug, "qv_desktop::window", true},
      {"qv_desktop=error,qv_desktop::window=debug", Level::warn, "qv_desktop", false},
      // One piece that does not parse: "info" alone, not the valid directive.
      {"trace,nonsense=loud", Level::trace, "qv_desktop", false},
      {"trace,nonsense=loud", Level::info, "qv_desktop", true},
      {"debug,,", Level::debug, "qv_desktop", true},
      // No directives: errors only.
      {"", Level::error, "qv_desktop", true},
      {"", Level::warn, "qv_desktop", false},
      {"\xff", Level::info, "qv_desktop", true},
      {"\xff", Level::debug, "qv_desktop", false},
  };
  // Each row asks about one level and target; pairs of rows with the same value pin the border
  // between accepted and dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::from_variable(c.value).accepts(c.level, c.target), c.accepted)
        << c.value.value_or("<unset>") << " " << base::log::level_name(c.level) << " " << c.target;
  }
}

// The content doesn't matter, so "false" switches colour off just like "1". An empty value or one
// that is not UTF-8, such as "\xc3", leaves colour on.
TEST(LogColour, NoColorMustHoldAValue) {
  EXPECT_TRUE(log_colour(std::nullopt));
  EXPECT_TRUE(log_colour(""));
  EXPECT_FALSE(log_colour("1"));
  EXPECT_FALSE(log_colour("false"));
  EXPECT_TRUE(log_colour("\xc3"));
}

asio::awaitable<void> failing_task() {
  throw std::runtime_error("the invariant broke");
  // Not reached, but it makes the function a coroutine. Without it the exception would leave the
  // call itself, before spawn_task had a task to watch.
  co_return;
}

TEST(FailurePolicyDeathTest, AThrowingTaskAbortsTheProcessWithItsReport) {
  // The threadsafe style starts the test program afresh for the child instead of going on from a
  // bare fork, which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception is raised on the runtime's thread, so the child's main thread sleeps to give it
  // time to abort. Without an abort the sleep ends after 60 seconds and the test fails. The
  // pattern leaves line and column open, so edits to this file don't break it.
  EXPECT_DEATH(
      {
        install_failure_policy();
        Runtime runtime;
        spawn_task(runtime.executor(), failing_task());
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      "thread 'qv-desktop-rt' failed at a task started at .*start_up_test.cpp:[0-9]+:[0-9]+:\n"
      "the invariant broke");
}

TEST(FailurePolicyDeathTest, ConfigurationThatFailsToBuildExits101WithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder home;
  // The folder needs mode 0700, because user_temporary_folder refuses a runtime folder that is
  // open to others.
  fs::create_directory(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // Takes the place of the real configuration factory and returns an error, so run() has to handle
  // the failure without any thread being started.
  const auto failing = []() -> Result<app_config::Context, std::string> {
    return unexpected(std::string("the configuration thread could not start"));
  };
  // Runs inside the child, so the environment changes stay there. std::exit turns the value
  // returned by run() into the exit code that the test compares.
  const auto run_in = [&](std::vector<std::string> arguments) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    std::exit(run(arguments, failing));
  };
  // The anchors make the line the entire error output, so a second message would fail the test
  // too.
  EXPECT_EXIT(
      run_in({}), ::testing::ExitedWithCode(101),
      "^creating the app configuration failed: the configuration thread could not start\n$");
  // A complete splash launch builds the same configuration and has to fail in the same way as the
  // normal launch.
  EXPECT_EXIT(
      run_in(words(
          {"--update-splash", "--version", "2", "--build", "2", "--app", "/a", "--pid", "1"})),
      ::testing::ExitedWithCode(101),
      "^creating the app configuration failed: the configuration thread could not start\n$");
  // Incomplete splash arguments end the process before the configuration is built.
  EXPECT_EXIT(run_in(words({"--update-splash", "--version", "2", "--build", "2", "--pid", "1"})),
              ::testing::ExitedWithCode(0), "update splash: missing arguments");
}

TEST(AppLanguage, SystemTagsAndChoices) {
  const struct {
    // The part before the first "-" or "_" is compared without regard to case: "En_GB-x" gives
    // "en". "d" is no match for "de", and "-de" has nothing before its dash.
    std::optional<std::string_view> tag;
    // An empty value means that the tag names no supported language; choosing a fallback is left
    // to the caller.
    std::optional<std::string> language;
  } cases[] = {
      {"fr-CA", "fr"},   {"de_DE", "de"}, {"JA", "ja"},       {"en", "en"},
      {"zh-Hans", {}},   {"es", {}},      {std::nullopt, {}}, {"", {}},
      {"En_GB-x", "en"}, {"d", {}},       {"-de", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported_system_language(c.tag), c.language) << c.tag.value_or("<none>");
  }
  // A language that was chosen is returned as given, even "es", which the table above doesn't
  // accept as a system language. The menu title has no Spanish text and falls back to English.
  EXPECT_EQ(app_language("es"), "es");
  EXPECT_EQ(system_language("pt-BR"), "pt-BR");
  EXPECT_EQ(check_for_updates_title("es"), "Check for Updates…");
  EXPECT_EQ(check_for_updates_title("de"), "Nach Updates suchen…");

  // The session's preferred language when nothing was chosen.
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // These variables decide the session language and belong to the whole process. They are saved
  // and cleared first, so that the machine's own settings can't reach the rows below.
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // Copied into a string, because the pointer from getenv may not survive the change to the
    // environment that follows.
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  const struct {
    const char* lang;
    std::string expected;
  } session[] = {{"de_AT.UTF-8", "de"},
                 {"ja_JP.UTF-8", "ja"},
                 {"zh_CN.UTF-8", "en"},
                 {"es_ES", "en"},
                 {"C", "en"}};
  for (const auto& c : session) {
    ::setenv("LANG", c.lang, 1);
    // Here an unsupported language ends as "en": "es_ES" from the session is treated differently
    // from the choice "es" above.
    EXPECT_EQ(app_language(std::nullopt), c.expected) << c.lang;
  }
  ::setenv("LANGUAGE", "fr:de", 1);
  // LANG is still "C" from the last row, yet the first entry of LANGUAGE decides. The next line
  // shows that a choice goes before both.
  EXPECT_EQ(system_language(std::nullopt), "fr");
  EXPECT_EQ(system_language("es"), "es");
  // A variable that was unset is unset again, not set to an empty string, because the two can mean
  // different things to later tests.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }

  // The current language is state of the whole process and starts empty. This check relies on no
  // earlier test leaving one set, which is why the test ends by setting it back to empty.
  EXPECT_EQ(current_language(), "");
  set_current_language("ja");
  EXPECT_EQ(current_language(), "ja");
  set_current_language("");
  EXPECT_EQ(current_language(), "");
}

// The event is turned into a list of actions without carrying them out, so the rules can be
// checked with no window or tray.
TEST(RunEvents, ReactionsToEachEvent) {
  using webview::ExitEvent;
  using webview::ExitRequestedEvent;
  using webview::ReadyEvent;
  using webview::ReopenEvent;
  using webview::WindowDestroyedEvent;
  using webview::WindowFocusEvent;
  const struct {
    // An exit request with a code, even 0, is a real quit. One without a code is prevented, which
    // keeps the app running once its windows are closed.
    webview::RunEvent event;
    // Matters for the ready event alone: a start at login shows just the menu bar and leaves the
    // dock, while the steps after that are the same as in an ordinary launch.
    bool at_login;
    // Compared as a list, so the order of the actions is part of the rule, not just their
    // presence.
    std::vector<std::string_view> actions;
  } cases[] = {
      {ReadyEvent{},
       false,
       {"open window", "heard at ready", "start updater", "Safari at start", "1.x split clean-up"}},
      {ReadyEvent{},
       true,
       {"menu bar only", "leave dock", "heard at ready", "start updater", "Safari at start",
        "1.x split clean-up"}},
      {ExitRequestedEvent{.code = 0}, false, {"set quitting"}},
      {ExitRequestedEvent{.code = 3}, false, {"set quitting"}},
      {ExitRequestedEvent{}, false, {"prevent exit"}},
      {ExitEvent{.code = 0}, false, {"set quitting", "splash for a pending update"}},
      {WindowFocusEvent{.label = "main", .focused = true}, false, {"foreground check-in"}},
      {WindowFocusEvent{.label = "main", .focused = false}, false, {}},
      {WindowFocusEvent{.label = "splash", .focused = true}, false, {}},
      {WindowDestroyedEvent{.label = "main"}, false, {"leave dock"}},
      {WindowDestroyedEvent{.label = "splash"}, false, {}},
      {ReopenEvent{.has_visible_windows = true}, false, {}},
      {ReopenEvent{.has_visible_windows = false}, false, {"open window"}},
  };
  for (const auto& c : cases) {
    // Counts the calls, because asking how the session started the app must not happen for events
    // that have no use for the answer.
    int asked = 0;
    const std::function<bool()> at_login = [&] {
      ++asked;
      return c.at_login;
    };
    std::vector<std::string_view> names;
    for (auto action : run_event_actions(c.event, at_login)) {
      names.push_back(run_action_name(action));
    }
    EXPECT_EQ(names, c.actions) << "event " << c.event.index() << " at login " << c.at_login;
    // Only the ready event asks how the session started the app.
    EXPECT_EQ(asked, std::holds_alternative<ReadyEvent>(c.event) ? 1 : 0);
  }
  // No login-launch test at all: an ordinary launch.
  EXPECT_EQ(run_event_actions(ReadyEvent{}, {}).front(), RunAction::OpenMainWindow);
}

// The choice rests on the executable's path and on whether the picture exists in the bundle's
// Resources folder. Otherwise a plain icon name is returned for the theme to resolve.
TEST(TrayIcon, TheBundlesOwnElseTheThemesAppIcon) {
  TempFolder folder;
  const auto bundle = folder.path() / "QuorvelVPN.app" / "Contents";
  fs::create_directories(bundle / "MacOS");
  fs::create_directories(bundle / "Resources");
  // This file is not created; a path of the right shape is enough for the lookup.
  const auto executable = bundle / "MacOS" / "desktop-app";
  EXPECT_EQ(tray_icon(executable), "com.bransk.quorvel.direct");
  // The content is no real picture, so the lookup depends on the file's existence and not on
  // decoding it.
  std::ofstream(bundle / "Resources" / "quorvel-tray.png") << "png";
  EXPECT_EQ(tray_icon(executable), (bundle / "Resources" / "quorvel-tray.png").string());
  EXPECT_EQ(tray_icon(std::nullopt), "com.bransk.quorvel.direct");
}

}  // namespace
}  // namespace qv::desktop_shell
