#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../core/api_answer.hpp"
#include "qv/base/result.hpp"

namespace qv::local_service {

// The JSON body of "/vpn/connect" and "/v2/vpn/connect". The filter flags default to false;
// JSON null counts as absent.
struct ConnectBody {
  std::string location;
  bool ad_block_enabled = false;
  bool anti_malware_enabled = false;
  bool family_safe_mode_enabled = false;
  std::optional<std::string> client_public_key;
  std::optional<std::string> protocol;  // "wireguard", "openvpn" or "ikev2"
  std::optional<std::string> csr;
  std::vector<std::string> replaces;
};

// The JSON body of "/v2/vpn/disconnect": a peer by "public_key" or a lease by "lease_id".
struct ReleaseBody {
  std::string location;
  std::optional<std::string> public_key;
  std::optional<std::string> lease_id;
};

// A body that is not JSON, not an object or has a field of the wrong type or missing gives the
// 422 answer the service would send.
Result<ConnectBody, ApiAnswer> read_connect_body(const std::string& body);
Result<ReleaseBody, ApiAnswer> read_release_body(const std::string& body);

}  // namespace qv::local_service
