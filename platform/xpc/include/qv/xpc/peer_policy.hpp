#pragma once

// Who may talk to a local service, and whom a client may trust as the service: the peer's
// credentials and groups as the kernel recorded them when it connected, and the program it
// runs (/proc/<pid>/exe), matched by device and inode.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::xpc {

struct PeerPolicy {
  // A peer passes the identity check as root, as this uid, or with this group as its primary
  // or one of its supplementary groups.
  std::optional<uid_t> allowed_uid{};
  std::optional<gid_t> allowed_gid{};
  // Whether the identity check accepts root (uid 0).
  bool allow_root = true;
  // When not empty, the peer must also run one of these programs.
  std::vector<std::filesystem::path> programs{};
  // Whether root is spared the program check.
  bool root_runs_anything = true;
  // Whether the program must be installed: a regular file owned by root that neither its group
  // nor others may write.
  bool installed_programs_only = false;
};

// Succeeds for a peer of the connected local socket `fd` that the policy allows; the error says
// who was refused and why, for the log.
Result<void, std::string> check_peer(int fd, const PeerPolicy& policy);

// Whether `program` is installed as PeerPolicy::installed_programs_only asks: owned by root and
// writable by root alone. The error says why not.
Result<void, std::string> check_installed(const std::filesystem::path& program);

}  // namespace qv::xpc
