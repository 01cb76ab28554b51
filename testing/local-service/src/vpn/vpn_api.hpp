#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../account/session_tokens.hpp"
#include "../core/api_answer.hpp"
#include "../core/test_ca.hpp"
#include "../openvpn/openvpn_server.hpp"
#include "../stealth/stealth_tickets.hpp"
#include "api_request.hpp"
#include "peer_sink.hpp"
#include "qv/local_service/offer_config.hpp"
#include "wireguard_key.hpp"

namespace qv::local_service {

// A request as the VPN API reads it.
struct ApiCall {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded; the first value of each name
  std::string authorization;                 // the "Authorization" header as sent, or empty
  std::string body;
};

// The service's VPN API: the connect calls issue WireGuard peers and OpenVPN/IKEv2 leases, the
// release calls give them back; both are kept in memory per token. Thread-safe.
class VpnApi {
 public:
  VpnApi(const TestCa& ca, WireGuardKeyPair server_key, StealthTickets tickets,
         std::vector<OfferLocation> locations);

  // The answer to a call on one of the API's paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

  // Every later change of the WireGuard peers goes to `sink` (nullptr: nowhere), under the
  // API's lock; a connect or release whose change the sink refuses answers 500. Set it before
  // serving; the sink must outlive the API's use of it.
  void set_peer_sink(PeerSink* sink);
  // Makes the tls-crypt-v2 client key of each OpenVPN connect (nullptr: none). Set it before
  // serving; it must outlive the API's use of it.
  void set_openvpn_servers(const OpenVpnServers* servers) { openvpn_servers_ = servers; }
  // Gives the sink all the WireGuard peers held now, replacing whatever it had.
  Result<void, std::string> push_peers();

  void add_token(std::string token);
  // The tokens the account side mints (nullptr: none). Set it before serving; it must outlive
  // the API's use of it.
  void set_session_tokens(const SessionTokens* sessions) { sessions_ = sessions; }
  void set_locations(std::vector<OfferLocation> locations);
  std::vector<IssuedPeer> issued() const;
  const WireGuardKeyPair& server_key() const { return server_key_; }
  const StealthTickets& tickets() const { return tickets_; }

 private:
  struct Held {
    IssuedPeer peer;
    std::string token;
  };

  std::optional<ApiAnswer> refuse_token(const std::string& authorization, std::string& token) const;
  ApiAnswer connect_v1(const std::string& token, const ConnectBody& body);
  ApiAnswer connect_v2(const std::string& token, const ConnectBody& body);
  ApiAnswer connect_wireguard_v2(const std::string& token, const ConnectBody& body,
                                 const OfferLocation& location);
  ApiAnswer connect_protocol_v2(const std::string& token, const ConnectBody& body,
                                const OfferLocation& location);
  // One ticket per server of the location, signed now; empty for a server without Tessline.
  Result<std::vector<std::string>, std::string> stealth_tickets(
      const OfferLocation& location) const;
  ApiAnswer release_v1(const std::string& token, const ApiCall& call);
  ApiAnswer release_v2(const std::string& token, const ApiCall& call);
  ApiAnswer release(const std::string& token, const std::string& location,
                    const std::string* public_key, const std::string* lease_id);

  // These need `mutex_` held.
  const OfferLocation* find_location(const std::string& id) const;
  IssuedPeer& hold(const std::string& token, IssuedPeer peer);
  // The sink's peer for `public_key` after a change: the latest held one, or none.
  Result<void, std::string> sync_peer(const std::string& public_key);

  const TestCa& ca_;
  const WireGuardKeyPair server_key_;
  const OpenVpnServers* openvpn_servers_ = nullptr;
  const SessionTokens* sessions_ = nullptr;
  const StealthTickets tickets_;

  mutable std::mutex mutex_;
  std::vector<OfferLocation> locations_;
  std::set<std::string> tokens_;
  std::vector<Held> held_;
  std::uint32_t next_host_ = 2;
  PeerSink* sink_ = nullptr;
};

}  // namespace qv::local_service
