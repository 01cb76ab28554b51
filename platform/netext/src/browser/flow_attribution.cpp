#include "flow_attribution.hpp"

#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "qv/base/unique_fd.hpp"
#include "qv/netext/process_table.hpp"

namespace qv::netext::browser {
namespace {

SocketAddress socket_address(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // A dual-stack listener reports IPv4 peers in their mapped form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return SocketAddress{address.is_v4() ? AF_INET : AF_INET6, address.to_string(), endpoint.port()};
}

// The group the process's sockets carry (file system), or the one it runs as.
bool in_group(pid_t pid, gid_t group) {
  const auto groups = process_groups(pid);
  if (!groups) return false;
  const auto& [real, effective, saved, file_system] = *groups;
  return real == group || effective == group || file_system == group;
}

}  // namespace

FlowMetaData attribute_flow(const asio::ip::tcp::endpoint& browser_side,
                            const asio::ip::tcp::endpoint& destination, gid_t group,
                            const BrowserExecutables& executables) {
  const auto inode =
      socket_inode(IPPROTO_TCP, socket_address(browser_side), socket_address(destination));
  if (!inode) return {};
  const auto pid = socket_holder(*inode, [group](pid_t pid) { return in_group(pid, group); });
  if (!pid) return {};
  // The pidfd keeps the pid from naming another process while it is checked again.
  const base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd || !in_group(*pid, group) || !holds_socket(*pid, *inode)) return {};
  const auto start = process_start_time(*pid);
  if (!start) return {};
  const AuditToken token{*pid, *start};
  auto identifier = executables.identify(token);
  if (!identifier) return {};
  return FlowMetaData{std::move(*identifier), token};
}

}  // namespace qv::netext::browser
