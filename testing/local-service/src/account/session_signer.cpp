/*
 * Signs claims into three-part tokens and reads them back. Both directions compute the HMAC over
 * the encoded header and payload joined by a dot, with a key drawn at construction, so a token
 * verifies only with the signer object that made it. Verification checks the signature before it
 * decodes or parses the payload.
 */
#include "session_signer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <span>

#include "../core/secret_compare.hpp"
#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

using base::base64url_decode;
using base::base64url_encode;

const std::string& header_part() {
  static const std::string header =
      base64url_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})"));
  return header;
}

}  // namespace

SessionSigner::SessionSigner() {
  // A failing generator leaves nothing safe to sign with; the service is a test tool.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
}

SessionSigner::~SessionSigner() {
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::string SessionSigner::signature(const std::string& signed_part) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac.data(),
       &size);
  // Only the bytes HMAC reported are encoded, not the whole buffer: SHA-256 gives 32 bytes, which
  // become 43 base64url characters.
  return base64url_encode(std::span<const std::uint8_t>(mac.data(), size));
}

std::string SessionSigner::sign(const nlohmann::ordered_json& claims) const {
  const std::string signed_part = header_part() + "." + base64url_encode(claims.dump());
  return signed_part + "." + signature(signed_part);
}

std::optional<nlohmann::json> SessionSigner::verify(const std::string& token) const {
  // Splitting at the last dot leaves "header.payload" as the signed part, the same text that sign
  // passed to signature.
  const auto last_dot = token.rfind('.');
  if (last_dot == std::string::npos) return std::nullopt;
  const std::string signed_part = token.substr(0, last_dot);
  if (!same_secret(token.substr(last_dot + 1), signature(signed_part))) return std::nullopt;
  const auto first_dot = signed_part.find('.');
  // The header is compared as encoded text, so another algorithm, or even the same members in
  // another order, is refused.
  if (first_dot == std::string::npos || signed_part.substr(0, first_dot) != header_part()) {
    return std::nullopt;
  }
  auto payload = base64url_decode(std::string_view(signed_part).substr(first_dot + 1));
  if (!payload) return std::nullopt;
  auto claims = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

}  // namespace qv::local_service
