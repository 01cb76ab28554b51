#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/api/protocol.hpp"

namespace qv::vpn {

// The leases the service handed out for OpenVPN and IKEv2, by protocol name ("openvpn",
// "ikev2"), so that the next request of a protocol names the leases it replaces. Made empty
// with the connector and shared (std::shared_ptr) between it and its offer requests.
//
// Thread-safe: every operation holds one mutex for its whole work, the file write included,
// and none of them waits for anything else.
class LeaseMemory {
 public:
  // A memory in memory only: leases are forgotten when it dies.
  LeaseMemory() = default;

  // A memory tied to `path`: it starts with the file's map when the file holds a JSON
  // object of protocol names to arrays of lease identifiers, and empty otherwise; every
  // change is written over the file.
  static std::shared_ptr<LeaseMemory> with_file(std::filesystem::path path);

  LeaseMemory(const LeaseMemory&) = delete;
  LeaseMemory& operator=(const LeaseMemory&) = delete;

  // A copy of the protocol's leases; empty when there are none.
  std::vector<std::string> held(api::Protocol protocol) const;

  // The protocol's leases become exactly [lease_id].
  void remember(api::Protocol protocol, std::string lease_id);

  // Removes `lease_id` from every protocol, and the lists that become empty.
  void forget(std::string_view lease_id);

 private:
  explicit LeaseMemory(std::filesystem::path path) : file_(std::move(path)) {}

  // Writes the map over the file, if there is one; a failure is logged and changes nothing.
  // Needs `mutex_` held.
  void save() const;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, std::vector<std::string>, std::less<>> leases_;
};

}  // namespace qv::vpn
