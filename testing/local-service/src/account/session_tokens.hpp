#pragma once

#include <string>

namespace qv::local_service {

// How the service stands to a bearer token.
enum class TokenStanding {
  Live,     // minted here and not revoked
  Revoked,  // minted here, then revoked
  Unknown,  // never minted here
};

// What the VPN API asks the account side about a bearer token. Thread-safe.
class SessionTokens {
 public:
  virtual ~SessionTokens() = default;
  virtual TokenStanding standing(const std::string& token) const = 0;
  virtual bool minted_any() const = 0;
};

}  // namespace qv::local_service
