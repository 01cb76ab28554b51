#pragma once

// Follows the machine's network path over rtnetlink link, address and route events: whether
// a default route leads out through an interface that is up (the tunnel's own interface
// and table do not count) and which kinds of interface the path uses.
//
// Threads: the monitor runs its own thread; the handler is called on it, once with the
// current path right after `start` and again on every change of the path. `cancel` waits
// for the thread and no handler runs after it returns; it must not be called from the
// handler.

#include <functional>
#include <memory>
#include <string>

#include "qv/base/result.hpp"

namespace qv::netext {

struct Path {
  bool satisfied = false;
  bool uses_wifi = false;      // a path interface has /sys/class/net/<name>/wireless
  bool uses_cellular = false;  // never on this platform's interfaces we know of
  bool uses_wired = false;     // Ethernet-like (ARPHRD_ETHER, veth included)
  friend bool operator==(const Path&, const Path&) = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const Path&)>;

  // `ignored_interface`: the tunnel's own interface, never part of the path.
  static Result<std::unique_ptr<PathMonitor>, std::string> start(Handler handler,
                                                                 std::string ignored_interface);
  virtual ~PathMonitor() = default;  // cancels
  virtual void cancel() = 0;
};

}  // namespace qv::netext
