#pragma once

#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "uapi_text.hpp"

namespace qv::local_service {

// Where the VPN API's WireGuard peers go when the service drives a real server. Calls come in
// the order the peers changed.
class PeerSink {
 public:
  virtual ~PeerSink() = default;
  virtual Result<void, std::string> set_peer(const ServerPeer& peer) = 0;
  virtual Result<void, std::string> remove_peer(const std::string& public_key) = 0;
  virtual Result<void, std::string> replace_peers(const std::vector<ServerPeer>& peers) = 0;
};

}  // namespace qv::local_service
