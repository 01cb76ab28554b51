#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "account_book.hpp"
#include "session_signer.hpp"
#include "session_tokens.hpp"

namespace qv::local_service {

struct SessionCheck {
  TokenStanding standing = TokenStanding::Unknown;
  std::string revoked_code;  // "SESSION_REVOKED" or "DEVICE_REVOKED"
  std::string email;
  std::string device_fingerprint;
  std::int64_t exp = 0;
};

// The desktop tokens the service mints: the claims the app reads ("userId", "email",
// "deviceFingerprint", "type", "planCode", "exp") with "iat" and a session id "sid". Not
// thread-safe.
class SessionRegistry {
 public:
  explicit SessionRegistry(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

  std::string mint(const AccountUser& user, const std::string& device_fingerprint);
  SessionCheck check(const std::string& token) const;
  bool minted_any() const { return !sessions_.empty(); }
  void revoke_user(const std::string& email);
  // Revokes the one session of `token` ("SESSION_REVOKED"); false when it was never minted.
  bool revoke_token(const std::string& token);
  void revoke_device(const std::string& email, const std::string& device_fingerprint);

 private:
  struct Minted {
    std::string email;
    std::string device_fingerprint;
    std::string revoked_code;  // "" while live
  };

  const SessionSigner signer_;
  const std::chrono::seconds lifetime_;
  std::map<std::string, Minted> sessions_;  // by "sid"
};

}  // namespace qv::local_service
