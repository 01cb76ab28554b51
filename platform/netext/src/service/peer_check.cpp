/*
 * Decides from a connected Unix socket whether its peer may use the service. check_peer takes uid,
 * gid and pid from the kernel, lets root through at once, and looks up the supplementary groups
 * only when neither the user nor the primary group matched. A required executable is a further
 * condition, not an alternative.
 */
#include "peer_check.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace qv::netext {
namespace {

// The peer's supplementary groups as they were when it connected.
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    // With ERANGE the kernel has put the needed size in `length`: 100 groups of 4 bytes give 400,
    // so the next attempt has room for 101.
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return {};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Device and inode identify the file, so a symbolic link and its target count as the same.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

Result<void, std::string> check_peer(int fd, const PeerPolicy& policy) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return unexpected(fmt::format("a caller without credentials: {}", ::strerror(errno)));
  }
  if (peer.uid == 0) return {};
  // An unset optional never equals a value, so an empty policy admits only root.
  bool allowed = policy.allowed_uid == peer.uid || policy.allowed_gid == peer.gid;
  if (!allowed && policy.allowed_gid) {
    const auto groups = peer_groups(fd);
    allowed = std::find(groups.begin(), groups.end(), *policy.allowed_gid) != groups.end();
  }
  if (!allowed) {
    return unexpected(
        fmt::format("refused a caller: uid {}, gid {}, pid {}", peer.uid, peer.gid, peer.pid));
  }
  if (policy.allowed_executable) {
    // A peer in another pid namespace has pid 0 here; its executable cannot be checked.
    const auto exe = std::filesystem::path("/proc") / std::to_string(peer.pid) / "exe";
    if (peer.pid <= 0 || !same_file(exe, *policy.allowed_executable)) {
      return unexpected(fmt::format("refused a caller: uid {}, pid {}, not running {}", peer.uid,
                                    peer.pid, policy.allowed_executable->string()));
    }
  }
  return {};
}

}  // namespace qv::netext
