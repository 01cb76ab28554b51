#pragma once

// Follows the machine's network path over rtnetlink link, address and route events: whether
// a default route leads out through an interface that is up (the tunnel's own interface
// and table do not count) and which kinds of interface the path uses; when asked, also the
// path's first interface: the one the kernel sends traffic for the internet out of.
//
// Threads: the monitor runs its own thread; the handler is called on it, once with the
// current path right after `start` and again on every change of the path. `cancel` waits
// for the thread and no handler runs after it returns; it must not be called from the
// handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::netext {

struct PathInterface {
  std::string name{};
  unsigned type = 0;  // ARPHRD_*
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct Path {
  bool satisfied = false;
  bool uses_wifi = false;      // a path interface has /sys/class/net/<name>/wireless
  bool uses_cellular = false;  // never on this platform's interfaces we know of
  bool uses_wired = false;     // Ethernet-like (ARPHRD_ETHER, veth included)
  // The output interface of the route the kernel picks for a public address (IPv4 first, then
  // IPv6), policy rules included and no interface ignored; none when no route leads there.
  std::optional<PathInterface> first_interface{};
  friend bool operator==(const Path&, const Path&) = default;
};

// A satisfied path whose first interface is a tunnel of this product: ARPHRD_NONE (TUN,
// WireGuard) and named "utun…" or "qvtun…".
bool vpn_active(const Path& path);

// Whether the monitor looks up the first interface; when not, `Path::first_interface` stays
// empty and its changes report nothing.
enum class FirstInterface { not_followed, followed };

class PathMonitor {
 public:
  using Handler = std::function<void(const Path&)>;

  // `ignored_interface`: the tunnel's own interface, never part of the path's kinds.
  static Result<std::unique_ptr<PathMonitor>, std::string> start(
      Handler handler, std::string ignored_interface,
      FirstInterface first = FirstInterface::not_followed);
  virtual ~PathMonitor() = default;  // cancels
  virtual void cancel() = 0;
};

}  // namespace qv::netext
