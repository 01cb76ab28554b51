/*
 * Decides whether the process at the other end of a Unix socket may be served. check_peer asks the
 * kernel for the peer's uid, gid and pid, then tests identity and, if the policy lists programs,
 * the executable behind the pid. Both tests must pass, and a refusal comes back as text naming the
 * ids. check_installed applies the ownership and mode test to a path, with no peer involved.
 */
#include "qv/xpc/peer_policy.hpp"

#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

namespace qv::xpc {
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
    // On ERANGE the kernel has put the needed size in `length`: with 100 groups it is 400 bytes,
    // so the next try has 101 entries. Other errors give an empty list, which matches no group.
    if (errno != ERANGE) return {};
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return {};
}

bool identity_allowed(int fd, const ucred& peer, const PeerPolicy& policy) {
  if (peer.uid == 0 && policy.allow_root) return true;
  // An unset optional equals no id, so a policy without uid and gid admits nobody here.
  if (policy.allowed_uid == peer.uid || policy.allowed_gid == peer.gid) return true;
  if (!policy.allowed_gid) return false;
  const auto groups = peer_groups(fd);
  return std::find(groups.begin(), groups.end(), *policy.allowed_gid) != groups.end();
}

bool installed(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the process `pid` runs one of the policy's programs.
bool runs_allowed_program(pid_t pid, const PeerPolicy& policy) {
  // A peer in another pid namespace has pid 0 here; its program cannot be checked.
  if (pid <= 0) return false;
  const auto exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
  // stat follows the link to the file being executed, even if its path now holds a new one.
  // Matching device and inode below therefore accepts a link to a listed program but refuses a
  // copy, or a process started before the program was replaced.
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0) return false;
  if (policy.installed_programs_only && !installed(running)) return false;
  return std::any_of(policy.programs.begin(), policy.programs.end(), [&](const auto& program) {
    struct stat listed {};
    return ::stat(program.c_str(), &listed) == 0 && listed.st_dev == running.st_dev &&
           listed.st_ino == running.st_ino;
  });
}

}  // namespace

Result<void, std::string> check_peer(int fd, const PeerPolicy& policy) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return unexpected(fmt::format("a caller without credentials: {}", ::strerror(errno)));
  }
  if (!identity_allowed(fd, peer, policy)) {
    return unexpected(
        fmt::format("refused a caller: uid {}, gid {}, pid {}", peer.uid, peer.gid, peer.pid));
  }
  // Exempt from the program test alone; root has passed the identity test by now.
  const bool exempt = peer.uid == 0 && policy.root_runs_anything;
  if (!policy.programs.empty() && !exempt && !runs_allowed_program(peer.pid, policy)) {
    const auto wanted = policy.programs.size() == 1 ? policy.programs.front().string()
                                                    : std::string("an allowed program");
    return unexpected(fmt::format("refused a caller: uid {}, pid {}, not running {}", peer.uid,
                                  peer.pid, wanted));
  }
  return {};
}

Result<void, std::string> check_installed(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    return unexpected(fmt::format("reading {}: {}", program.string(), ::strerror(errno)));
  }
  if (!installed(info)) {
    return unexpected(fmt::format("{} is not installed: uid {}, mode {:o}", program.string(),
                                  info.st_uid, info.st_mode & 07777));
  }
  return {};
}

}  // namespace qv::xpc
