/*
 * Finds the process that holds a socket inode by reading descriptor links under /proc. A lookup
 * first tries the holder remembered from an earlier scan and confirms it against the live link;
 * failing that, it scans the owner's processes and then the rest. Each scan remembers the other
 * sockets it passes, so later lookups can often skip the walk. The memory is bounded by a queue
 * that drops the oldest records first.
 */
#include "qv/netext/socket_holders.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "qv/netext/process_table.hpp"

namespace qv::netext {
namespace {

// The whole text must be a number: "123" gives 123, while "self", "." and "12a" give nothing,
// which is how non-process entries are skipped.
std::optional<long> decimal(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The inode of a descriptor's link text "socket:[<inode>]".
std::optional<std::uint32_t> socket_of(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  std::uint32_t inode = 0;
  const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), inode);
  // Refuses "socket:[]", trailing characters and a number too large for 32 bits.
  if (error != std::errc{} || end != link.data() + link.size()) return std::nullopt;
  return inode;
}

std::optional<std::uint32_t> socket_at(const std::string& link_path) {
  std::array<char, 64> target{};
  const ssize_t size = ::readlink(link_path.c_str(), target.data(), target.size());
  // readlink cuts a long target silently, so one that fills all 64 bytes counts as cut. The
  // longest socket link, "socket:[4294967295]", has 19.
  if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
  return socket_of(std::string_view(target.data(), static_cast<std::size_t>(size)));
}

std::string descriptors_of(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/fd";
}

bool runs_as(pid_t pid, uid_t owner) {
  const auto users = process_users(pid);
  return users && std::ranges::find(*users, owner) != users->end();
}

}  // namespace

std::optional<pid_t> SocketHolders::holder(std::uint32_t inode, uid_t owner) {
  if (auto known = holders_.find(inode); known != holders_.end()) {
    const Holder held = known->second;
    // A remembered holder is used once: it is dropped whether or not its link still leads to the
    // inode, and a stale one falls through to the scans.
    holders_.erase(known);
    const auto link = descriptors_of(held.pid) + "/" + std::to_string(held.descriptor);
    if (socket_at(link) == inode) return held.pid;
  }
  if (auto found = scan(inode, [owner](pid_t pid) { return runs_as(pid, owner); })) return found;
  // The owner only sets the order of search; a holder running as another user is still found here.
  return scan(inode, [owner](pid_t pid) { return !runs_as(pid, owner); });
}

std::optional<pid_t> SocketHolders::scan(std::uint32_t inode,
                                         const std::function<bool(pid_t)>& considered) {
  ++scans_;
  const pid_t self = ::getpid();
  std::optional<pid_t> lowest;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid_decimal = decimal(entry->d_name);
    if (!pid_decimal) continue;
    const auto pid = static_cast<pid_t>(*pid_decimal);
    if (pid == self || !considered(pid)) continue;
    const std::string folder = descriptors_of(pid);
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) continue;
    while (const dirent* fd = ::readdir(descriptors)) {
      const auto descriptor = decimal(fd->d_name);
      if (!descriptor) continue;
      const auto socket = socket_at(folder + "/" + fd->d_name);
      if (!socket) continue;
      if (*socket == inode && (!lowest || pid < *lowest)) lowest = pid;
      remember(*socket, pid, static_cast<int>(*descriptor));
    }
    ::closedir(descriptors);
  }
  ::closedir(proc);
  // The one looked for is given now, not remembered.
  if (lowest) holders_.erase(inode);
  return lowest;
}

// Records a holder and queues its inode with the scan number. A holder seen unchanged keeps its
// old number and its old place in the queue.
void SocketHolders::remember(std::uint32_t inode, pid_t pid, int descriptor) {
  auto [it, added] = holders_.try_emplace(inode, Holder{pid, descriptor, scans_});
  if (!added) {
    Holder& held = it->second;
    const bool same = held.pid == pid && held.descriptor == descriptor;
    // Within one scan the lowest pid stays, as socket_holder gives it.
    if (same || (held.scan == scans_ && held.pid < pid)) return;
    held = Holder{pid, descriptor, scans_};
  }
  order_.emplace_back(inode, scans_);
  while (order_.size() > capacity_) {
    const auto [oldest, scan] = order_.front();
    order_.pop_front();
    // The scan number tells a live record from a replaced one: if inode 7 was queued in scan 1 and
    // given a new holder in scan 2, popping (7, 1) leaves the newer record alone.
    if (auto old = holders_.find(oldest); old != holders_.end() && old->second.scan == scan) {
      holders_.erase(old);
    }
  }
}

}  // namespace qv::netext
