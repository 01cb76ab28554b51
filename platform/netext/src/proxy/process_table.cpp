/*
 * Finds the process behind a network flow, using the kernel's socket diagnostics over netlink and
 * the files of /proc. find_socket_owner chains the steps: the addresses give a socket inode, the
 * inode gives a process that has it open, and the pid gives a start time and an executable. These
 * are separate reads of a changing system, so a process may exit between two of them and a step
 * then comes back empty. The start time is kept beside the pid because pids are reused. Other
 * users' processes can be inspected only with enough privilege; otherwise they are passed over as
 * holders.
 */
#include "qv/netext/process_table.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qv::netext {
namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The whole text has to be a number. socket_holder relies on this to tell a process folder such as
// "42" from "net" or "self".
std::optional<unsigned long> number(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One inet_diag request for the socket; its inode and owner.
std::optional<SocketIdentity> diag_socket(int protocol, const SocketAddress& local,
                                          const std::optional<SocketAddress>& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
  message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  // One bit for each socket state, all set, so the state does not limit the search.
  message.request.idiag_states = ~0u;
  auto& id = message.request.id;
  // Ports travel in network byte order, hence htons here and ntohs on the answers. The source side
  // of the id is our own end of the flow.
  id.idiag_sport = htons(local.port);
  ::inet_pton(local.family, local.address.c_str(), id.idiag_src);
  if (remote) {
    id.idiag_dport = htons(remote->port);
    ::inet_pton(remote->family, remote->address.c_str(), id.idiag_dst);
  }
  // A cookie would name one particular socket; with this value the kernel goes by the addresses
  // and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // With a remote end the kernel looks up one socket. Without it a dump lists the sockets of this
  // family and protocol, and the loop below picks the match.
  if (!remote) message.header.nlmsg_flags |= NLM_F_DUMP;
  std::optional<SocketIdentity> owner;
  if (::send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    std::array<char, 16384> buffer{};
    bool more = true;
    // A dump can take several reads, each holding several messages. The loop ends at a match, at
    // the closing or an error message, or when a read gives nothing; it breaks instead of
    // returning so that fd is closed below.
    while (more && !owner) {
      const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (size <= 0) break;
      const auto total = static_cast<std::size_t>(size);
      for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
        // A length below the header size would keep offset from advancing properly, and one past
        // total would lead beyond the bytes received.
        if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > total) break;
        const std::size_t start = offset;
        // Messages are padded to 4 bytes, so one of 90 takes up 92. offset moves on before the
        // checks below, so that their continue reaches the next message.
        offset += NLMSG_ALIGN(header->nlmsg_len);
        // An error message is also how the kernel says that a single look-up found no socket.
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
          more = false;
          break;
        }
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* found =
            reinterpret_cast<const inet_diag_msg*>(buffer.data() + start + NLMSG_HDRLEN);
        // A dump lists every socket: the one on our local address and port.
        if (ntohs(found->id.idiag_sport) != local.port) continue;
        std::array<unsigned char, 16> want{};
        ::inet_pton(local.family, local.address.c_str(), want.data());
        const std::size_t size_of = local.family == AF_INET ? 4 : 16;
        const bool any = std::all_of(found->id.idiag_src, found->id.idiag_src + 4,
                                     [](std::uint32_t word) { return word == 0; });
        if (!any && std::memcmp(found->id.idiag_src, want.data(), size_of) != 0) continue;
        owner = SocketIdentity{found->idiag_inode, found->idiag_uid};
        break;
      }
      // A single look-up has one answer; another recv would block with nothing to come.
      if (remote) break;
    }
  }
  ::close(fd);
  // Inode 0 means that no open file stands behind the socket, as in TIME_WAIT, so no process can
  // be found for it.
  if (owner && owner->inode == 0) return std::nullopt;
  return owner;
}

// The IPv4-mapped IPv6 form of an IPv4 address, as a dual-stack socket holds it.
SocketAddress mapped(const SocketAddress& address) {
  return SocketAddress{AF_INET6, "::ffff:" + address.address, address.port};
}

// The four ids of a "Uid:" or "Gid:" line of /proc/<pid>/status.
template <class Id>
std::optional<std::array<Id, 4>> status_ids(pid_t pid, std::string_view line) {
  // Read with one call: the look-ups read this for every process of the machine.
  const std::string path = proc_path(pid, "status");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 4096> buffer{};
  const ssize_t size = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (size <= 0) return std::nullopt;
  std::string_view text(buffer.data(), static_cast<std::size_t>(size));
  // The callers' label begins with a newline, so it matches only at the start of a line.
  const auto at = text.find(line);
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + line.size());
  std::array<Id, 4> ids{};
  // The ids stand in the order real, effective, saved, filesystem. Fewer than four readable
  // numbers give no result, never a partly filled array.
  for (auto& id : ids) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return ids;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  // If the process is gone the text stays empty, no ')' is found and the result is empty.
  std::ifstream file(proc_path(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces and parentheses: count fields after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The first field after the name is the third of the line, so counting starts at 3. Field 22 is
  // the start time in clock ticks since boot.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return number(field);
  }
  return std::nullopt;
}

std::optional<std::string> process_executable(pid_t pid) {
  std::array<char, 4096> target{};
  const std::string link = proc_path(pid, "exe");
  const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
  // readlink adds no terminator and cuts silently, so a completely filled buffer may be a
  // shortened path and is refused. For a deleted program the kernel appends " (deleted)" to the
  // path.
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(size));
}

std::optional<SocketIdentity> socket_identity(int protocol, const SocketAddress& local,
                                              const std::optional<SocketAddress>& remote) {
  auto owner = diag_socket(protocol, local, remote);
  // An IPv4 flow on a dual-stack IPv6 socket is listed under IPv6 with mapped addresses, so a
  // plain IPv4 search misses it. The second try needs both ends to be IPv4, as a mapped form
  // exists for nothing else.
  if (!owner && local.family == AF_INET && (!remote || remote->family == AF_INET)) {
    owner = diag_socket(protocol, mapped(local),
                        remote ? std::optional(mapped(*remote)) : std::nullopt);
  }
  return owner;
}

std::optional<std::uint32_t> socket_inode(int protocol, const SocketAddress& local,
                                          const std::optional<SocketAddress>& remote) {
  auto owner = socket_identity(protocol, local, remote);
  if (!owner) return std::nullopt;
  return owner->inode;
}

bool holds_socket(pid_t pid, std::uint32_t inode) {
  // A socket's link in the fd folder reads like "socket:[12345]". The longest such text has 19
  // characters, so a longer link cut at 64 bytes cannot equal it by mistake.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string fds = proc_path(pid, "fd");
  DIR* folder = ::opendir(fds.c_str());
  // The process has exited or may not be inspected; either way it does not count as a holder.
  if (!folder) return false;
  bool held = false;
  std::array<char, 64> target{};
  while (const dirent* fd = ::readdir(folder)) {
    if (fd->d_name[0] == '.') continue;
    const std::string link = fds + "/" + fd->d_name;
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    if (size > 0 && std::string_view(target.data(), static_cast<std::size_t>(size)) == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(folder);
  return held;
}

// A socket can be open in several processes, for example after a fork. The lowest pid is chosen,
// so the answer does not depend on the order in which /proc lists them.
std::optional<pid_t> socket_holder(std::uint32_t inode,
                                   const std::function<bool(pid_t)>& considered) {
  std::optional<pid_t> lowest;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (const dirent* entry = ::readdir(proc)) {
    const auto number_of = number(entry->d_name);
    if (!number_of) continue;
    const auto pid = static_cast<pid_t>(*number_of);
    // A pid that is not below the best so far cannot change the result, so its descriptors need no
    // scan. The caller's filter comes next, also ahead of that scan.
    if (lowest && pid >= *lowest) continue;
    if (considered && !considered(pid)) continue;
    if (holds_socket(pid, inode)) lowest = pid;
  }
  ::closedir(proc);
  return lowest;
}

std::optional<std::array<gid_t, 4>> process_groups(pid_t pid) {
  return status_ids<gid_t>(pid, "\nGid:");
}

std::optional<std::array<uid_t, 4>> process_users(pid_t pid) {
  return status_ids<uid_t>(pid, "\nUid:");
}

// Gives all or nothing: if any step fails the result is a default FlowMetaData, so a path never
// comes without the token of its process.
FlowMetaData find_socket_owner(int protocol, const SocketAddress& local,
                               const std::optional<SocketAddress>& remote) {
  auto inode = socket_inode(protocol, local, remote);
  if (!inode) return {};
  auto pid = socket_holder(*inode);
  if (!pid) return {};
  auto start = process_start_time(*pid);
  auto executable = process_executable(*pid);
  if (!start || !executable) return {};
  return FlowMetaData{*executable, AuditToken{*pid, *start}};
}

}  // namespace qv::netext
