/*
 * Prepares a user for a world and builds the command lines that run programs as that user.
 * make_user lets others pass through the world's directory and creates a private home in it;
 * command then wraps an argv so that it starts with the user's ids, groups and a fresh
 * environment.
 */
#include "qv/world/world_user.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <system_error>

#include "qv/world/world.hpp"

namespace qv::world {

std::vector<std::string> WorldUser::command(const std::vector<std::string>& argv) const {
  // The prefix comes first, so it runs before setpriv changes the ids.
  std::vector<std::string> command = prefix;
  const std::string group_option =
      groups.empty() ? "--clear-groups" : fmt::format("--groups={}", fmt::join(groups, ","));
  const std::vector<std::string> as_user = {"setpriv",
                                            fmt::format("--reuid={}", uid),
                                            fmt::format("--regid={}", gid),
                                            group_option,
                                            "--",
                                            "env",
                                            "-i",
                                            fmt::format("HOME={}", home.native()),
                                            "PATH=/usr/local/bin:/usr/bin:/bin",
                                            "LANG=C.UTF-8",
                                            fmt::format("USER=user{}", uid)};
  command.insert(command.end(), as_user.begin(), as_user.end());
  // env reads NAME=value words up to the first word without "=", which is the program. A later
  // assignment wins, so these entries can replace the fixed HOME or PATH.
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

Result<WorldUser> make_user(const World& world, uid_t uid, gid_t gid) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Execute without read lets other users reach a path they know but not list the directory.
  fs::permissions(world.directory(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
  if (error)
    return qv::unexpected(fmt::format("{}: {}", world.directory().native(), error.message()));
  WorldUser user{uid, gid, world.directory() / fmt::format("home-{}", uid), {}, {}, {}};
  fs::create_directories(user.home, error);
  if (error) return qv::unexpected(fmt::format("{}: {}", user.home.native(), error.message()));
  if (::chown(user.home.c_str(), uid, gid) != 0) {
    return qv::unexpected(
        fmt::format("chown {}: {}", user.home.native(), std::generic_category().message(errno)));
  }
  // Set to exactly 0700, whatever the umask left.
  fs::permissions(user.home, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return qv::unexpected(fmt::format("{}: {}", user.home.native(), error.message()));
  return user;
}

}  // namespace qv::world
