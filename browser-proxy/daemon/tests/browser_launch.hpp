#pragma once

// The designated browser of the daemon's world tests: a root-owned copy of curl, started by
// qv-browser (setgid to the browser group, its configuration beside it), run as a world user
// in the machine.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/world/command.hpp"
#include "qv/world/world.hpp"
#include "qv/world/world_user.hpp"

namespace qv::browser_daemon::testing {

// Ids no account of the machine uses.
constexpr gid_t kBrowserGroup = 47320;
constexpr uid_t kBrowserUser = 47321;
constexpr gid_t kBrowserUserGroup = 47322;

class BrowserLaunch {
 public:
  // Installs the browser and the launcher in `bin` and makes the world's user who browses (a
  // fatal failure when either cannot be done).
  void install(const world::World& world, const std::filesystem::path& bin) {
    auto user = world::make_user(world, kBrowserUser, kBrowserUserGroup);
    ASSERT_TRUE(user) << user.error();
    user_ = *user;
    std::filesystem::create_directories(bin);
    browser_ = bin / "browser";
    launcher_ = bin / "qv-browser";
    std::filesystem::copy_file("/usr/bin/curl", browser_);
    std::filesystem::copy_file(QV_BROWSER_LAUNCHER, launcher_);
    std::ofstream(bin / "qv-browser.conf")
        << fmt::format("group={}\nbrowser={}\n", kBrowserGroup, browser_.native());
    ASSERT_EQ(::chmod(browser_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(launcher_.c_str(), 0, kBrowserGroup), 0);
    ASSERT_EQ(::chmod(launcher_.c_str(), 02755), 0);
  }

  // The daemon's options that name the browser.
  std::vector<std::string> daemon_options() const {
    return {"--browser-group", std::to_string(kBrowserGroup), "--browser",
            fmt::format("{}=com.apple.safari", browser_.native())};
  }

  // `argv` as `user` in the namespace.
  static world::Output run_as(const world::Namespace& ns, const world::WorldUser& user,
                              const std::vector<std::string>& argv) {
    auto command = user.command(argv);
    command.insert(command.begin(), {"ip", "netns", "exec", ns.name()});
    auto ran = world::run(command);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : world::Output{.status = -1, .text = {}};
  }

  // The browser fetching `url` through its launcher, which passes it no curl option: they go
  // to the user's "~/.curlrc" (lines of curl's long options), after `environment` ("NAME=value"
  // given to the launcher).
  world::Output browse(const world::Namespace& ns, const std::string& url,
                       std::vector<std::string> options = {},
                       std::vector<std::string> environment = {}) const {
    const auto curlrc = user_.home / ".curlrc";
    std::ofstream file(curlrc);
    file << "silent\nshow-error\nmax-time = 30\n";
    for (const auto& option : options) file << option << "\n";
    file.close();
    EXPECT_EQ(::chown(curlrc.c_str(), user_.uid, user_.gid), 0);
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {launcher_.native(), url});
    return run_as(ns, user_, argv);
  }

  // The launcher given `arguments` as the user.
  world::Output launch(const world::Namespace& ns,
                       const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {launcher_.native()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_as(ns, user_, argv);
  }

  // The user in its own group.
  const world::WorldUser& user() const { return user_; }

 private:
  world::WorldUser user_;
  std::filesystem::path browser_;
  std::filesystem::path launcher_;
};

}  // namespace qv::browser_daemon::testing
