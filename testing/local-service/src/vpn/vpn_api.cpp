/*
 * Answers the VPN calls by path: answer() checks the method and the token, then hands the call to
 * the v1 or v2 handler. Peers and leases live in held_, oldest first, each tied to the token that
 * asked for it. A WireGuard change is made in held_ first and then passed on by sync_peer under
 * the same lock, so the sink sees changes in the order they happened. Key pairs, tickets and
 * certificates are made before mutex_ is taken, to keep slow work out of the lock.
 */
#include "vpn_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ranges>
#include <string_view>

#include "../core/random_text.hpp"
#include "offer_json.hpp"

namespace qv::local_service {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t kFirstHost = 2;
constexpr std::uint32_t kLastHost = 0xfffe;

// The scheme name is compared without regard to case. The size check must come first, as
// std::equal reads as many characters of the header as kScheme has. The cast is needed because
// std::tolower is undefined for negative char values.
bool starts_with_bearer(const std::string& header) {
  static constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), header.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

// Client addresses inside the tunnel: 10.64.0.0/16 and fd00:64::/64, one host number each.
void assign_addresses(IssuedPeer& peer, std::uint32_t host) {
  peer.internal_ip = fmt::format("10.64.{}.{}", host >> 8, host & 0xff);
  peer.internal_ipv6 = fmt::format("fd00:64::{:x}", host);
}

ClientGrant grant_of(const IssuedPeer& peer) {
  return {peer.internal_ip, peer.internal_ipv6, {}, {}, {}, {}, {}};
}

ApiAnswer invalid_location() {
  return detail_answer(400, "Invalid location");
}

ServerPeer server_peer_of(const IssuedPeer& peer) {
  return {peer.public_key, {peer.internal_ip + "/32", peer.internal_ipv6 + "/128"}};
}

ApiAnswer sink_failure(const std::string& error) {
  return detail_answer(500, "The WireGuard server refused the peer: " + error);
}

ApiAnswer released() {
  return json_answer(200, Json{{"released", true}});
}

}  // namespace

VpnApi::VpnApi(const TestCa& ca, WireGuardKeyPair server_key, StealthTickets tickets,
               std::vector<OfferLocation> locations)
    : ca_(ca),
      server_key_(std::move(server_key)),
      tickets_(std::move(tickets)),
      locations_(std::move(locations)) {}

std::optional<ApiAnswer> VpnApi::answer(const ApiCall& call) {
  static const std::set<std::string> kPaths = {"/vpn/connect", "/v2/vpn/connect", "/vpn/disconnect",
                                               "/v2/vpn/disconnect"};
  if (!kPaths.contains(call.path)) return std::nullopt;
  if (call.method != "POST") return detail_answer(405, "Method Not Allowed");
  std::string token;
  // The token is judged before any body is read, so a call with a bad token gets 401 even if its
  // body is malformed too.
  if (auto refusal = refuse_token(call.authorization, token)) return refusal;

  // Releases branch off before read_connect_body, because their input has another shape: v1 takes
  // it from the query, v2 from a release body.
  if (call.path == "/vpn/disconnect") return release_v1(token, call);
  if (call.path == "/v2/vpn/disconnect") return release_v2(token, call);
  auto body = read_connect_body(call.body);
  if (!body) return std::move(body.error());
  return call.path == "/vpn/connect" ? connect_v1(token, *body) : connect_v2(token, *body);
}

void VpnApi::add_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

void VpnApi::set_locations(std::vector<OfferLocation> locations) {
  std::lock_guard lock(mutex_);
  locations_ = std::move(locations);
}

void VpnApi::set_peer_sink(PeerSink* sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink;
}

Result<void, std::string> VpnApi::push_peers() {
  std::lock_guard lock(mutex_);
  if (sink_ == nullptr) return {};
  std::vector<ServerPeer> peers;
  std::set<std::string> keys;
  // The latest peer of a key wins, as sync_peer has it.
  for (const auto& held : std::views::reverse(held_)) {
    // Walking from the newest, the first insert of a key succeeds and older peers with that key
    // are skipped. Held peers A1, B, A2, where both A's share a key, give A2, B, and the reverse
    // below restores the order of issue: B, A2.
    if (held.peer.protocol == "wireguard" && keys.insert(held.peer.public_key).second) {
      peers.push_back(server_peer_of(held.peer));
    }
  }
  std::ranges::reverse(peers);
  return sink_->replace_peers(peers);
}

// Call this after held_ has changed, with mutex_ held: it works out the sink's state from what is
// left in the list. Several tokens may hold the same key, so removing one holder can mean setting
// the peer back to an older holder's addresses instead of removing it.
Result<void, std::string> VpnApi::sync_peer(const std::string& public_key) {
  if (sink_ == nullptr) return {};
  const auto newest_first = std::views::reverse(held_);
  const auto latest = std::ranges::find_if(newest_first, [&](const Held& held) {
    return held.peer.protocol == "wireguard" && held.peer.public_key == public_key;
  });
  if (latest == newest_first.end()) return sink_->remove_peer(public_key);
  return sink_->set_peer(server_peer_of(latest->peer));
}

std::vector<IssuedPeer> VpnApi::issued() const {
  std::lock_guard lock(mutex_);
  std::vector<IssuedPeer> peers;
  for (const auto& held : held_) peers.push_back(held.peer);
  return peers;
}

std::optional<ApiAnswer> VpnApi::refuse_token(const std::string& authorization,
                                              std::string& token) const {
  if (!starts_with_bearer(authorization)) return detail_answer(401, "Not authenticated");
  // 7 is the length of "bearer " as matched above.
  token = authorization.substr(7);
  if (token.empty()) return detail_answer(401, "Invalid token");
  // Asked before taking the lock: the account side has a lock of its own.
  const TokenStanding standing =
      sessions_ != nullptr ? sessions_->standing(token) : TokenStanding::Unknown;
  const bool minted_any = sessions_ != nullptr && sessions_->minted_any();
  std::lock_guard lock(mutex_);
  // A live session token or an added token is accepted. With no added tokens and minted_any false,
  // an unknown token is accepted as well, so a service without accounts takes any non-empty one; a
  // revoked token is refused even then, unless it was also added by hand.
  if (standing == TokenStanding::Live || tokens_.contains(token)) return std::nullopt;
  if (standing == TokenStanding::Revoked || minted_any || !tokens_.empty()) {
    return detail_answer(401, "Invalid token");
  }
  return std::nullopt;
}

// The pointer leads into locations_ and holds only while mutex_ is held, since set_locations
// replaces the vector.
const OfferLocation* VpnApi::find_location(const std::string& id) const {
  const auto found = std::ranges::find(locations_, id, &OfferLocation::id);
  return found == locations_.end() ? nullptr : &*found;
}

// Gives the peer the next host number and appends it, so the newest peer is at the back, which
// sync_peer and the callers' pop_back rely on. The reference returned is valid only until held_
// changes again.
IssuedPeer& VpnApi::hold(const std::string& token, IssuedPeer peer) {
  assign_addresses(peer, next_host_);
  next_host_ = next_host_ == kLastHost ? kFirstHost : next_host_ + 1;
  held_.push_back({std::move(peer), token});
  return held_.back().peer;
}

ApiAnswer VpnApi::connect_v1(const std::string& token, const ConnectBody& body) {
  auto client_key = make_wireguard_key_pair();
  if (!client_key) return detail_answer(500, client_key.error());
  std::lock_guard lock(mutex_);
  const OfferLocation* location = find_location(body.location);
  if (location == nullptr) return invalid_location();
  const IssuedPeer& peer =
      hold(token, IssuedPeer{"wireguard", client_key->public_key, {}, location->id, {}, {}});
  // The lock has been held since hold(), so the last entry is still this call's own and pop_back
  // undoes exactly that one. The host number it used is not given back.
  if (auto synced = sync_peer(peer.public_key); !synced) {
    held_.pop_back();
    return sink_failure(synced.error());
  }
  const OfferContext context{server_key_.public_key, ca_.certificate_pem()};
  Json endpoints = Json::array();
  for (const auto& server : location->servers) {
    endpoints.push_back(v1_endpoint(server, context, grant_of(peer)));
  }
  Json answer;
  answer["private_key"] = client_key->private_key;
  answer["public_key"] = client_key->public_key;
  answer["endpoints"] = std::move(endpoints);
  answer["connect_attempt_id"] = random_uuid();
  return json_answer(200, answer);
}

ApiAnswer VpnApi::connect_v2(const std::string& token, const ConnectBody& body) {
  // Works on a copy, because the handlers run without the lock while they make tickets or
  // certificates, and set_locations may replace the original meanwhile.
  OfferLocation location;
  {
    std::lock_guard lock(mutex_);
    const OfferLocation* found = find_location(body.location);
    if (found == nullptr || !found->v2) return invalid_location();
    location = *found;
  }
  if (body.protocol.value_or("wireguard") == "wireguard") {
    return connect_wireguard_v2(token, body, location);
  }
  return connect_protocol_v2(token, body, location);
}

ApiAnswer VpnApi::connect_wireguard_v2(const std::string& token, const ConnectBody& body,
                                       const OfferLocation& location) {
  if (!body.client_public_key) return missing_field_answer("body", "client_public_key");
  if (!is_wireguard_key(*body.client_public_key)) {
    return detail_answer(422, "Invalid client_public_key");
  }
  // Tickets come before the peer is held, so a failure to issue one leaves the earlier peer of
  // this key untouched.
  auto tickets = stealth_tickets(location);
  if (!tickets) return detail_answer(500, tickets.error());
  IssuedPeer peer;
  {
    std::lock_guard lock(mutex_);
    // A key offered again replaces its earlier peer.
    std::erase_if(held_, [&](const Held& held) {
      return held.token == token && held.peer.protocol == "wireguard" &&
             held.peer.public_key == *body.client_public_key;
    });
    // hold() returns a reference into held_; assigning it to the local peer copies it, so the
    // endpoints can be built after the lock is released.
    peer = hold(token, IssuedPeer{"wireguard", *body.client_public_key, {}, location.id, {}, {}});
    if (auto synced = sync_peer(peer.public_key); !synced) {
      held_.pop_back();
      (void)sync_peer(peer.public_key);  // the peer it replaced is gone too
      return sink_failure(synced.error());
    }
  }
  const OfferContext context{server_key_.public_key, ca_.certificate_pem()};
  Json endpoints = Json::array();
  for (std::size_t i = 0; i < location.servers.size(); ++i) {
    ClientGrant grant = grant_of(peer);
    // tickets has one entry per server in the same order, so index i belongs to servers[i].
    grant.stealth_ticket = std::move((*tickets)[i]);
    endpoints.push_back(v2_endpoint(location.servers[i], "wireguard", context, grant));
  }
  Json answer;
  answer["public_key"] = peer.public_key;
  answer["protocol"] = "wireguard";
  answer["lease_id"] = nullptr;
  answer["connect_attempt_id"] = random_uuid();
  answer["endpoints"] = std::move(endpoints);
  return json_answer(200, answer);
}

Result<std::vector<std::string>, std::string> VpnApi::stealth_tickets(
    const OfferLocation& location) const {
  std::vector<std::string> tickets;
  for (const auto& server : location.servers) {
    if (!server.stealth) {
      // The empty entry keeps the list in step with location.servers, which connect_wireguard_v2
      // reads by index.
      tickets.emplace_back();
      continue;
    }
    const std::string& node =
        server.stealth->ticket_node.empty() ? server.name : server.stealth->ticket_node;
    auto ticket =
        tickets_.issue(node, server.stealth->ticket_lifetime, std::chrono::system_clock::now());
    if (!ticket) return unexpected(std::move(ticket.error()));
    tickets.push_back(std::move(*ticket));
  }
  return tickets;
}

ApiAnswer VpnApi::connect_protocol_v2(const std::string& token, const ConnectBody& body,
                                      const OfferLocation& location) {
  // body.protocol is set here: connect_v2 treats a missing protocol as "wireguard" and sends it
  // elsewhere. Whatever is not "openvpn" takes the IKEv2 path below.
  const std::string& protocol = *body.protocol;
  const bool openvpn = protocol == "openvpn";
  if (openvpn && !body.csr) return missing_field_answer("body", "csr");
  if (!openvpn && body.csr) {
    return validation_answer({"body", "csr"}, "csr is accepted only for openvpn", "value_error");
  }
  if (std::ranges::none_of(location.servers,
                           [&](const auto& server) { return serves_protocol(server, protocol); })) {
    return invalid_location();
  }
  const std::string lease_id = random_uuid();
  ClientGrant grant;
  if (openvpn) {
    // The lease ID is made first because it goes into the signing of the certificate as well as
    // into the held peer and the answer.
    auto certificate = ca_.sign_client_request(*body.csr, lease_id);
    if (!certificate) return detail_answer(422, "Invalid csr: " + certificate.error());
    grant.openvpn_certificate = std::move(*certificate);
    if (openvpn_servers_ != nullptr) {
      auto key = openvpn_servers_->make_client_key();
      if (!key) return detail_answer(500, "tls-crypt-v2 client key: " + key.error());
      grant.openvpn_client_key = std::move(*key);
    }
  } else {
    grant.ikev2_username = "qv-" + random_hex(8);
    grant.ikev2_password = random_hex(16);
  }
  {
    std::lock_guard lock(mutex_);
    // Replaced leases are dropped only now, after the steps that can fail, so a refused CSR leaves
    // them in place. The token check keeps a caller from dropping another token's lease, and the
    // empty-ID check passes over WireGuard peers, which have no lease. The sink is not told, as it
    // holds only WireGuard peers.
    std::erase_if(held_, [&](const Held& held) {
      return held.token == token && !held.peer.lease_id.empty() &&
             std::ranges::find(body.replaces, held.peer.lease_id) != body.replaces.end();
    });
    const IssuedPeer& peer = hold(token, IssuedPeer{protocol, {}, lease_id, location.id, {}, {}});
    grant.internal_ip = peer.internal_ip;
    grant.internal_ipv6 = peer.internal_ipv6;
  }
  const OfferContext context{server_key_.public_key, ca_.certificate_pem()};
  Json endpoints = Json::array();
  for (const auto& server : location.servers) {
    if (serves_protocol(server, protocol)) {
      endpoints.push_back(v2_endpoint(server, protocol, context, grant));
    }
  }
  Json answer;
  answer["public_key"] = nullptr;
  answer["protocol"] = protocol;
  answer["lease_id"] = lease_id;
  answer["connect_attempt_id"] = random_uuid();
  answer["endpoints"] = std::move(endpoints);
  return json_answer(200, answer);
}

ApiAnswer VpnApi::release_v1(const std::string& token, const ApiCall& call) {
  for (const char* name : {"public_key", "location"}) {
    if (!call.query.contains(name)) return missing_field_answer("query", name);
  }
  return release(token, call.query.at("location"), &call.query.at("public_key"), nullptr);
}

ApiAnswer VpnApi::release_v2(const std::string& token, const ApiCall& call) {
  auto body = read_release_body(call.body);
  if (!body) return std::move(body.error());
  // A lease ID takes precedence over a public key. The line after this one relies on
  // read_release_body having supplied the key when there is no lease ID.
  if (body->lease_id) return release(token, body->location, nullptr, &*body->lease_id);
  return release(token, body->location, &*body->public_key, nullptr);
}

// Exactly one of public_key and lease_id is expected to be non-null, as the lambda dereferences
// public_key whenever lease_id is null. Token and location must match too, so another token's peer
// is answered like one that does not exist.
ApiAnswer VpnApi::release(const std::string& token, const std::string& location,
                          const std::string* public_key, const std::string* lease_id) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(held_, [&](const Held& held) {
    const IssuedPeer& peer = held.peer;
    if (held.token != token || peer.location != location) return false;
    if (lease_id != nullptr) return !peer.lease_id.empty() && peer.lease_id == *lease_id;
    return peer.protocol == "wireguard" && peer.public_key == *public_key;
  });
  if (found == held_.end()) {
    return detail_answer(404, lease_id != nullptr ? "Lease not found" : "Peer not found");
  }
  // A copy is needed because erase destroys the entry, while sync_peer needs the key afterwards
  // and must run on the shortened list.
  const IssuedPeer peer = found->peer;
  held_.erase(found);
  if (peer.protocol == "wireguard") {
    if (auto synced = sync_peer(peer.public_key); !synced) return sink_failure(synced.error());
  }
  return released();
}

}  // namespace qv::local_service
