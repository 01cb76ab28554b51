// qv-browser: starts the designated browser in the browser group, so that every socket it and
// its children open carries the group and the browser proxy's interception finds them.
//
//   qv-browser [ARGUMENT ...]
//
// Installed setgid to the browser group, beside its configuration "qv-browser.conf" (owned by
// root, writable by root alone), whose lines are
//
//   group=NAME|GID
//   browser=/absolute/path/of/the/browser
//
// It refuses to run unless it is setgid to that group, and refuses (exit status 2, nothing
// started) any switch but those of the product's own launches (browser_launch_policy.hpp);
// then it sets its real, effective and saved group to the group, keeps the user and the
// supplementary groups, and executes the browser with the given arguments and only the
// environment variables of a desktop session (the display, the session bus, home, language).

#include <fmt/core.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_launch_policy.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfiguration = "qv-browser.conf";

struct Configuration {
  gid_t group = 0;
  fs::path browser;
};

// Ends at once: nothing is left to clean up, and a setgid process cannot be inspected at its
// exit (by a leak checker).
[[noreturn]] void refuse(const std::string& why, int status = 126) {
  fmt::print(stderr, "qv-browser: {}\n", why);
  std::_Exit(status);
}

std::optional<gid_t> group_id(const std::string& text) {
  gid_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc{} && end == text.data() + text.size()) return number;
  if (const auto* entry = ::getgrnam(text.c_str())) return entry->gr_gid;
  return std::nullopt;
}

// Root's file, writable by root alone.
bool roots_alone(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Configuration read_configuration(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    refuse(fmt::format("{}: {}", file.native(), std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode) || !roots_alone(status)) {
    refuse(fmt::format("{} is not a file of root's that only root may change", file.native()));
  }
  std::ifstream in(file);
  std::optional<gid_t> group;
  fs::path browser;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    const auto key = line.substr(0, equals);
    const auto value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
    if (key == "group") {
      group = group_id(value);
      if (!group) refuse(fmt::format("{}: no group {}", file.native(), value));
    } else if (key == "browser") {
      browser = value;
    } else {
      refuse(fmt::format("{}: unknown line {}", file.native(), line));
    }
  }
  if (!group || !browser.is_absolute()) {
    refuse(fmt::format("{} needs group= and an absolute browser=", file.native()));
  }
  return {*group, browser};
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto refused = qv::browser_daemon::refused_argument(
          std::vector<std::string_view>(argv + 1, argv + argc))) {
    refuse(fmt::format("refused {}: the browser takes only the product's own switches and "
                       "addresses",
                       refused->substr(0, refused->find('='))),
           2);
  }
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) refuse(fmt::format("/proc/self/exe: {}", error.message()));
  const auto configuration = read_configuration(self.parent_path() / kConfiguration);

  struct stat status {};
  if (::stat(self.c_str(), &status) != 0 || !roots_alone(status) ||
      (status.st_mode & S_ISGID) == 0 || status.st_gid != configuration.group ||
      ::getegid() != configuration.group) {
    refuse(
        fmt::format("{} is not installed setgid to group {}", self.native(), configuration.group));
  }
  if (::setresgid(configuration.group, configuration.group, configuration.group) != 0) {
    refuse(fmt::format("setresgid: {}", std::strerror(errno)));
  }

  std::vector<char*> arguments;
  std::string program = configuration.browser.native();
  arguments.push_back(program.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  auto kept = qv::browser_daemon::browser_environment(environ);
  std::vector<char*> environment;
  for (auto& variable : kept) environment.push_back(variable.data());
  environment.push_back(nullptr);
  ::execve(program.c_str(), arguments.data(), environment.data());
  refuse(fmt::format("{}: {}", program, std::strerror(errno)));
}
