#pragma once

// What the tunnel network has changed on the system, recorded before each change so that a
// process that dies without clearing leaves enough behind for the next start to restore:
// our routing table and rule priorities, the TUN's name, resolv.conf's earlier text and ours,
// our nftables table, the sysctls with their earlier values, and whether the kill-switch
// block must survive the process (fail closed) or is held between sessions.
//
// The file is root-only (0600) and replaced atomically (temporary file, fsync, rename), so a
// reader finds either the old record or the new one. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::netext::network {

struct ResolverRecord {
  std::string path;
  std::optional<std::string> original;  // none: there was no file
  std::string ours;
  friend bool operator==(const ResolverRecord&, const ResolverRecord&) = default;
};

struct NetworkStateRecord {
  std::string interface_name;
  std::uint32_t table = 0;
  std::vector<std::uint32_t> rule_priorities;
  std::optional<ResolverRecord> resolver;  // while resolv.conf holds our text
  std::optional<std::string> mark_table;   // our nftables table, while it exists
  // Each sysctl we changed (its /proc/sys path) with the value it had before.
  std::map<std::string, std::string> sysctls;
  // Routes in our table that refuse what the catch-all rules send there, whatever becomes
  // of the TUN: set while the applied settings carry the kill switch.
  bool fail_closed = false;
  // A block held between sessions until it is disarmed, and whether local networks stay
  // outside it.
  bool block_armed = false;
  bool block_local_outside = false;

  // Whether the rules and refusing routes stay when no session holds them.
  bool keeps_block() const { return fail_closed || block_armed; }
  // Whether nothing is left to restore.
  bool empty() const;
  friend bool operator==(const NetworkStateRecord&, const NetworkStateRecord&) = default;
};

std::string to_text(const NetworkStateRecord& record);
// Fails on anything but a whole record, naming what is wrong.
Result<NetworkStateRecord, std::string> record_from_text(std::string_view text);

class StateRecordFile {
 public:
  // An empty path: nothing is recorded; load finds nothing and save does nothing.
  explicit StateRecordFile(std::filesystem::path path) : path_(std::move(path)) {}

  // None when there is no file, and when the file is torn or not a record (logged: the
  // restore then falls back to clearing what our ids name).
  std::optional<NetworkStateRecord> load() const;
  // Writes the record, or removes the file when the record is empty.
  Result<void, std::string> save(const NetworkStateRecord& record) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::netext::network
