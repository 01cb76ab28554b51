#pragma once

// Checks the request proofs the browser proxy sends in "X-Quorvel-Proof": a compact ES256 JWS
// with typ "qv-proof+jwt" and the signing key's JWK in its header, whose claims bind it to
// one request (method, target, bearer token) and one moment.

#include <chrono>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::local_service {

struct CheckedProof {
  std::string thumbprint;  // RFC 7638 thumbprint of the header's key
  std::string jti;
};

struct ProofExpectation {
  std::string method;  // "GET", "POST"
  std::string target;  // scheme, lower-case host, non-default port and path
  std::string bearer;
  std::string thumbprint;  // the key the proof must be signed by
  std::chrono::system_clock::time_point now;
  std::chrono::seconds skew{60};  // how far "iat" may lie from `now`
};

// Why a proof is refused, as a short text for the 401 answer's "error".
Result<CheckedProof, std::string> check_proof(std::string_view proof,
                                              const ProofExpectation& expected);

// The RFC 7638 thumbprint of a P-256 JWK's coordinates (base64url texts).
std::string jwk_thumbprint(const std::string& x, const std::string& y);

// The "htu" a proof must carry for a request to `path` on the authority `host_header` (the
// request's Host or :authority) over https.
std::string https_target(std::string_view host_header, std::string_view path);

}  // namespace qv::local_service
