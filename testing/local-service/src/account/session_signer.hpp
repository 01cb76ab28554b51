#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv::local_service {

// JWT-shaped tokens signed HS256 with a key made from OpenSSL's secure generator when the
// signer is made and held only in memory.
class SessionSigner {
 public:
  SessionSigner();
  SessionSigner(const SessionSigner&) = delete;
  SessionSigner& operator=(const SessionSigner&) = delete;
  ~SessionSigner();

  // header.payload.signature, each base64url without padding; the header is
  // {"alg":"HS256","typ":"JWT"}.
  std::string sign(const nlohmann::ordered_json& claims) const;
  // The claims of a token this signer signed; none for anything else (bad shape, header or
  // signature).
  std::optional<nlohmann::json> verify(const std::string& token) const;

 private:
  std::string signature(const std::string& signed_part) const;

  std::array<unsigned char, 32> key_{};
};

}  // namespace qv::local_service
