#pragma once

// The process holding each socket, remembered from scans of /proc. A scan for one socket reads
// the descriptors of the processes it looks at and remembers every socket it passes, so the
// connections a burst made are found by one scan rather than one scan each; a remembered holder
// is checked again with one read before it is given.
//
// Threads: one at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qv::netext {

class SocketHolders {
 public:
  // Far more sockets than a machine's apps hold at once; an entry is a few dozen bytes.
  static constexpr std::size_t kMaxRemembered = 65536;

  explicit SocketHolders(std::size_t capacity = kMaxRemembered) : capacity_(capacity) {}

  // The lowest pid with a descriptor on the socket, looked for among the processes that run as
  // `owner` (the socket's owner) first, then among the others; never this process, whose own
  // sockets are not apps'. None when no process holds it.
  std::optional<pid_t> holder(std::uint32_t inode, uid_t owner);

  // How many sockets are remembered, and how many scans of /proc were made.
  std::size_t remembered() const { return holders_.size(); }
  std::uint64_t scans() const { return scans_; }

 private:
  struct Holder {
    pid_t pid = 0;
    int descriptor = -1;
    std::uint64_t scan = 0;
  };

  // Reads the descriptors of every process `considered` accepts, remembering their sockets;
  // gives the lowest holder of `inode`.
  std::optional<pid_t> scan(std::uint32_t inode, const std::function<bool(pid_t)>& considered);
  void remember(std::uint32_t inode, pid_t pid, int descriptor);

  std::size_t capacity_;
  std::unordered_map<std::uint32_t, Holder> holders_;
  // Inodes in the order they were remembered, the oldest first, each with its scan; an entry
  // whose inode was remembered again by a later scan is skipped when it is dropped.
  std::deque<std::pair<std::uint32_t, std::uint64_t>> order_;
  std::uint64_t scans_ = 0;
};

}  // namespace qv::netext
