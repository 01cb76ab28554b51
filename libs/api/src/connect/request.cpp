/*
 * Builds the JSON bodies of connect requests. The second form starts from the first one's object
 * and adds keys to it, so a field added to the first writer appears in both.
 */
#include "qv/api/connect_request.hpp"

namespace qv::json {

Json Codec<api::ConnectRequest>::write(const api::ConnectRequest& request) {
  Json out = Json::object();
  out["location"] = request.location;
  out["ad_block_enabled"] = request.ad_block_enabled;
  out["anti_malware_enabled"] = request.anti_malware_enabled;
  out["family_safe_mode_enabled"] = request.family_safe_mode_enabled;
  return out;
}

Json Codec<api::ConnectRequestV2>::write(const api::ConnectRequestV2& request) {
  Json out = Codec<api::ConnectRequest>::write(request.request);
  if (request.client_public_key) out["client_public_key"] = std::string(*request.client_public_key);
  if (request.protocol) out["protocol"] = Codec<api::Protocol>::write(*request.protocol);
  if (request.csr) out["csr"] = std::string(*request.csr);
  // An empty list leaves the key out, as an unset optional does, instead of sending an empty
  // array.
  if (!request.replaces.empty()) {
    Json replaces = Json::array();
    for (const auto& lease : request.replaces) replaces.push_back(lease);
    out["replaces"] = std::move(replaces);
  }
  return out;
}

}  // namespace qv::json
