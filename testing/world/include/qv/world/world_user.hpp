#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qv/world/command.hpp"

// An unprivileged user of a world's machine: a uid and gid without a passwd entry and a home
// folder of its own inside the world's directory. Its programs run through `setpriv` (that uid
// and gid, and only the supplementary groups it lists) with a clean environment: HOME, PATH, LANG
// and USER, and what `environment` adds (a desktop session's bus and display); without a session
// bus a user keychain falls back to its sealed files in that home.
namespace qv::world {

class World;

struct WorldUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  // Supplementary groups; none by default.
  std::vector<gid_t> groups;
  // "NAME=value" entries added to the clean environment, in order.
  std::vector<std::string> environment;
  // A command run first, as root, that ends by executing its remaining arguments (a mount
  // namespace that gives the user a passwd entry); empty for none.
  std::vector<std::string> prefix;

  // argv run as the user: `prefix... setpriv ... -- env -i HOME=... ... argv`.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
};

// Makes `home-<uid>` in the world's directory (0700, owned by the user) and opens the world's
// directory for other users to pass through (they list nothing).
Result<WorldUser> make_user(const World& world, uid_t uid, gid_t gid);

}  // namespace qv::world
