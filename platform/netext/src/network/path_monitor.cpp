// The path monitor's thread: rtnetlink events wake it, a fresh dump of interfaces and routes
// gives the path, and a path that differs from the last one reported goes to the handler.

#include "qv/netext/path_monitor.hpp"

#include <fmt/core.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "path_state.hpp"
#include "qv/base/log.hpp"
#include "route_netlink.hpp"

namespace qv::netext {
namespace {

constexpr std::string_view kPathLog = "qv_netext";

std::string system_error(std::string_view doing) {
  return fmt::format("{}: {}", doing, std::strerror(errno));
}

// A netlink socket that receives link, address, route and rule events.
Result<int, std::string> open_event_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return qv::unexpected(system_error("opening rtnetlink"));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Rules too: a tunnel adds its rule after its table's routes, which changes the first interface.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE | (1u << (RTNLGRP_IPV6_RULE - 1));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    auto error = system_error("subscribing to rtnetlink events");
    ::close(fd);
    return qv::unexpected(std::move(error));
  }
  return fd;
}

class LinuxPathMonitor final : public PathMonitor {
 public:
  LinuxPathMonitor(Handler handler, std::string ignored, FirstInterface first,
                   network::RouteNetlink netlink, int events, int wake)
      : handler_(std::move(handler)),
        ignored_(std::move(ignored)),
        first_(first),
        netlink_(std::move(netlink)),
        events_(events),
        wake_(wake) {
    thread_ = std::thread([this] { run(); });
  }

  ~LinuxPathMonitor() override {
    cancel();
    ::close(events_);
    ::close(wake_);
  }

  void cancel() override {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "qv-path-monitor");
    std::optional<Path> reported;
    for (;;) {
      if (auto path = current_path(); path && path != reported) {
        reported = *path;
        handler_(*path);
      }
      pollfd fds[2] = {{.fd = events_, .events = POLLIN, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::log::error(kPathLog, "the path monitor stopped: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      drain_events();
    }
  }

  // The events only say that something changed; the dump that follows tells what.
  void drain_events() {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(events_, buffer, sizeof buffer, 0);
      // ENOBUFS: events were lost, which the next dump makes up for.
      if (n >= 0 || errno == EINTR || errno == ENOBUFS) continue;
      return;
    }
  }

  std::optional<Path> current_path() {
    auto links = netlink_.links();
    if (!links) {
      base::log::warn(kPathLog, "reading the network path: {}", links.error());
      return std::nullopt;
    }
    auto routes = netlink_.routes();
    if (!routes) {
      base::log::warn(kPathLog, "reading the network path: {}", routes.error());
      return std::nullopt;
    }
    Path path = network::compute_path(*links, *routes, ignored_, network::has_wireless_folder);
    if (first_ == FirstInterface::followed) {
      auto index = first_interface_index();
      if (!index) {
        base::log::warn(kPathLog, "reading the network path: {}", index.error());
        return std::nullopt;
      }
      path.first_interface = network::path_interface(*links, *index);
    }
    return path;
  }

  Result<std::optional<int>, std::string> first_interface_index() {
    // Public addresses, in the order tried.
    static const network::IpPrefix kTried[] = {
        network::IpPrefix::host(asio::ip::make_address_v4("1.1.1.1")),
        network::IpPrefix::host(asio::ip::make_address_v6("2606:4700::1111"))};
    for (const auto& address : kTried) {
      auto index = netlink_.output_interface(address);
      if (!index || *index) return index;
    }
    return std::optional<int>{};
  }

  Handler handler_;
  std::string ignored_;
  FirstInterface first_;
  network::RouteNetlink netlink_;
  int events_;
  int wake_;
  std::thread thread_;  // last: started once everything it uses is in place
};

}  // namespace

Result<std::unique_ptr<PathMonitor>, std::string> PathMonitor::start(Handler handler,
                                                                     std::string ignored_interface,
                                                                     FirstInterface first) {
  auto netlink = network::RouteNetlink::connect();
  if (!netlink) return qv::unexpected(std::move(netlink.error()));
  // Subscribed before the first dump, so no change between the two goes unnoticed.
  auto events = open_event_socket();
  if (!events) return qv::unexpected(std::move(events.error()));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    auto error = system_error("creating the path monitor's wake-up");
    ::close(*events);
    return qv::unexpected(std::move(error));
  }
  return std::make_unique<LinuxPathMonitor>(std::move(handler), std::move(ignored_interface), first,
                                            std::move(*netlink), *events, wake);
}

}  // namespace qv::netext
