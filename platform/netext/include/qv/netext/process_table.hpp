#pragma once

// Processes and the sockets they hold, from /proc and NETLINK_SOCK_DIAG: the app behind an
// intercepted flow.

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qv/netext/app_proxy.hpp"

namespace qv::netext {

// Field 22 of /proc/<pid>/stat: clock ticks after boot. None when the process is gone.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// The target of /proc/<pid>/exe (ending in " (deleted)" when the file was removed).
std::optional<std::string> process_executable(pid_t pid);

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  int family = AF_INET;
  std::string address;  // text form
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The app holding the socket: TCP by its exact tuple, UDP by its local address and port.
// Nothing is found when no process holds it (the metadata's members are then empty).
FlowMetaData find_socket_owner(int protocol, const SocketAddress& local,
                               const std::optional<SocketAddress>& remote);

// The steps of find_socket_owner, for callers that choose among the holders themselves.
// The inode of the socket (NETLINK_SOCK_DIAG); none when no socket matches. An IPv4 tuple
// also finds a dual-stack IPv6 socket that uses IPv4-mapped addresses.
std::optional<std::uint32_t> socket_inode(int protocol, const SocketAddress& local,
                                          const std::optional<SocketAddress>& remote);
// A socket's inode and its owner: the file-system uid of the process that made it.
struct SocketIdentity {
  std::uint32_t inode = 0;
  uid_t uid = 0;
};
// The same look-up as socket_inode, with the owner.
std::optional<SocketIdentity> socket_identity(int protocol, const SocketAddress& local,
                                              const std::optional<SocketAddress>& remote);
// Whether the process has a descriptor on the socket with this inode.
bool holds_socket(pid_t pid, std::uint32_t inode);
// The lowest pid that `considered` accepts (every pid when it is empty) and that has a
// descriptor on the socket.
std::optional<pid_t> socket_holder(std::uint32_t inode,
                                   const std::function<bool(pid_t)>& considered = {});
// The real, effective, saved and file-system group ids of /proc/<pid>/status.
std::optional<std::array<gid_t, 4>> process_groups(pid_t pid);
// The same four user ids.
std::optional<std::array<uid_t, 4>> process_users(pid_t pid);

}  // namespace qv::netext
