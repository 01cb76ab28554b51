/*
 * Keeps a record for each minted token and judges tokens by that record. Minting stores the record
 * under a random session id and signs the same id into the claims; checking verifies the signature
 * first, then looks the id up. Revoking only marks the record and never erases it, which lets a
 * later check tell a revoked session from an unknown one.
 */
#include "session_registry.hpp"

#include "../core/random_text.hpp"

namespace qv::local_service {

std::string SessionRegistry::mint(const AccountUser& user, const std::string& device_fingerprint) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string sid = random_uuid();
  nlohmann::ordered_json claims;
  claims["userId"] = user.id;
  claims["email"] = user.email;
  claims["deviceFingerprint"] = device_fingerprint;
  claims["type"] = "desktop";
  claims["planCode"] = user.plan;
  claims["iat"] = now;
  claims["exp"] = now + lifetime_.count();
  claims["sid"] = sid;
  // The record holds the address_key form of the email while the claim carries the address as the
  // account has it. The revoke methods convert their argument the same way before comparing.
  sessions_[sid] = {address_key(user.email), device_fingerprint, {}};
  return signer_.sign(claims);
}

SessionCheck SessionRegistry::check(const std::string& token) const {
  const auto claims = signer_.verify(token);
  if (!claims) return {};
  const auto sid = claims->find("sid");
  if (sid == claims->end() || !sid->is_string()) return {};
  const auto found = sessions_.find(sid->get<std::string>());
  if (found == sessions_.end()) return {};
  const Minted& minted = found->second;
  // The expiry is handed to the caller and does not affect the standing. A missing or non-integer
  // claim is reported as 0.
  const auto exp = claims->find("exp");
  return {minted.revoked_code.empty() ? TokenStanding::Live : TokenStanding::Revoked,
          minted.revoked_code, minted.email, minted.device_fingerprint,
          exp != claims->end() && exp->is_number_integer() ? exp->get<std::int64_t>() : 0};
}

void SessionRegistry::revoke_user(const std::string& email) {
  const std::string key = address_key(email);
  for (auto& [sid, minted] : sessions_) {
    // The first revocation wins: a session already marked "DEVICE_REVOKED" keeps that code.
    if (minted.email == key && minted.revoked_code.empty()) minted.revoked_code = "SESSION_REVOKED";
  }
}

bool SessionRegistry::revoke_token(const std::string& token) {
  const auto claims = signer_.verify(token);
  if (!claims) return false;
  const auto sid = claims->find("sid");
  if (sid == claims->end() || !sid->is_string()) return false;
  const auto found = sessions_.find(sid->get<std::string>());
  if (found == sessions_.end()) return false;
  if (found->second.revoked_code.empty()) found->second.revoked_code = "SESSION_REVOKED";
  // True also for a session revoked earlier, since the result tells whether the token was minted
  // here.
  return true;
}

void SessionRegistry::revoke_device(const std::string& email,
                                    const std::string& device_fingerprint) {
  if (device_fingerprint.empty()) return;
  const std::string key = address_key(email);
  for (auto& [sid, minted] : sessions_) {
    if (minted.email == key && minted.device_fingerprint == device_fingerprint &&
        minted.revoked_code.empty()) {
      minted.revoked_code = "DEVICE_REVOKED";
    }
  }
}

}  // namespace qv::local_service
