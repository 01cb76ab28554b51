/*
 * Checks that a request was signed by the holder of a given P-256 key, in the manner of a DPoP
 * proof. check_proof() takes the compact JWS apart, ties its embedded key to the expected
 * thumbprint, has verifies() test the signature through OpenSSL, and only then compares the claims
 * with the request. jwk_thumbprint() and https_target() produce the exact texts that both sides
 * must agree on. Nothing is kept between calls, so spotting a reused proof is left to the caller,
 * which gets the jti for it.
 */
#include "proof_verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "../core/digest_text.hpp"
#include "../core/json_member.hpp"
#include "../core/openssl_handles.hpp"
#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

std::optional<std::string> decoded(std::string_view part) {
  auto bytes = base::base64url_decode(part);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether the raw r||s signature verifies over `input` with the P-256 point (x, y).
bool verifies(const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y,
              std::string_view input, const std::vector<std::uint8_t>& raw) {
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes. The caller has already checked both
  // coordinate lengths.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  std::unique_ptr<OSSL_PARAM_BLD, ssl::Deleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, ssl::Deleter<OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, ssl::Deleter<EVP_PKEY_CTX_free>> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  // From here the handle owns the key, so the returns below need not free it.
  ssl::Key key(raw_key);
  std::unique_ptr<ECDSA_SIG, ssl::Deleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  // r and s are the two 32-byte halves of the signature. raw must hold 64 bytes, which
  // check_proof() ensures before it calls.
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours to
  // free, and BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // A JWS carries r and s as plain bytes, but EVP expects the DER form. With der null, OpenSSL
  // allocates the buffer, which has to be released with OPENSSL_free after the check.
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, ssl::Deleter<EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  const bool good =
      md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return good;
}

}  // namespace

// A JWK thumbprint hashes the required members in alphabetical order without spaces, so the order
// and spelling of this text must not change. x and y go in as the base64url text received, not as
// decoded bytes.
std::string jwk_thumbprint(const std::string& x, const std::string& y) {
  return sha256_base64url(R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})");
}

// Builds the URL a proof must name. The host is put in lower case and the default port dropped, so
// "A.Test:443" becomes "a.test", while ":8443" stays. An empty path becomes "/".
std::string https_target(std::string_view host_header, std::string_view path) {
  std::string authority(host_header);
  std::ranges::transform(authority, authority.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
  return "https://" + authority + std::string(path.empty() ? "/" : path);
}

Result<CheckedProof, std::string> check_proof(std::string_view proof,
                                              const ProofExpectation& expected) {
  const auto first = proof.find('.');
  const auto second = first == std::string_view::npos ? first : proof.find('.', first + 1);
  // Exactly two dots are allowed; a third would otherwise end up inside the signature part.
  if (second == std::string_view::npos || proof.find('.', second + 1) != std::string_view::npos) {
    return unexpected(std::string("proof is not a compact JWS"));
  }
  const auto header_text = decoded(proof.substr(0, first));
  const auto claims_text = decoded(proof.substr(first + 1, second - first - 1));
  const auto signature = base::base64url_decode(proof.substr(second + 1));
  // An ES256 signature is always 64 bytes, and verifies() reads that many without a check of its
  // own.
  if (!header_text || !claims_text || !signature || signature->size() != 64) {
    return unexpected(std::string("proof is not a compact JWS"));
  }
  const auto header = nlohmann::json::parse(*header_text, nullptr, false);
  const auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) {
    return unexpected(std::string("proof is not a compact JWS"));
  }
  const auto* typ = string_member(header, "typ");
  const auto* alg = string_member(header, "alg");
  const auto jwk = header.find("jwk");
  if (!typ || *typ != "qv-proof+jwt" || !alg || *alg != "ES256" || jwk == header.end() ||
      !jwk->is_object()) {
    return unexpected(std::string("proof header is not an ES256 qv-proof+jwt"));
  }
  const auto* kty = string_member(*jwk, "kty");
  const auto* crv = string_member(*jwk, "crv");
  const auto* x = string_member(*jwk, "x");
  const auto* y = string_member(*jwk, "y");
  if (!kty || *kty != "EC" || !crv || *crv != "P-256" || !x || !y) {
    return unexpected(std::string("proof key is not a P-256 JWK"));
  }
  const auto x_bytes = base::base64url_decode(*x);
  const auto y_bytes = base::base64url_decode(*y);
  // Each P-256 coordinate has to be the full 32 bytes, leading zeros included.
  if (!x_bytes || !y_bytes || x_bytes->size() != 32 || y_bytes->size() != 32) {
    return unexpected(std::string("proof key is not a P-256 JWK"));
  }
  const std::string thumbprint = jwk_thumbprint(*x, *y);
  // The key travels inside the proof, so a valid signature alone would only show that the sender
  // owns some key. This comparison ties it to the key the token or lease was issued for.
  if (thumbprint != expected.thumbprint) {
    return unexpected(std::string("proof is signed by another key"));
  }
  // The signature covers the header and payload as they were sent, with the dot between them;
  // encoding the parsed JSON again could give other bytes.
  if (!verifies(*x_bytes, *y_bytes, proof.substr(0, second), *signature)) {
    return unexpected(std::string("proof signature does not verify"));
  }
  const auto* htm = string_member(claims, "htm");
  const auto* htu = string_member(claims, "htu");
  const auto* ath = string_member(claims, "ath");
  const auto* jti = string_member(claims, "jti");
  const auto iat = claims.find("iat");
  if (!htm || *htm != expected.method)
    return unexpected(std::string("proof is for another method"));
  if (!htu || *htu != expected.target) return unexpected(std::string("proof is for another URL"));
  // The claim holds a hash of the bearer, so a proof made for one token or password fails with
  // another.
  if (!ath || *ath != sha256_base64url(expected.bearer)) {
    return unexpected(std::string("proof is for another token"));
  }
  if (!jti || jti->empty()) return unexpected(std::string("proof has no jti"));
  if (iat == claims.end() || !iat->is_number_integer()) {
    return unexpected(std::string("proof has no iat"));
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(expected.now.time_since_epoch()).count();
  const auto at = iat->get<std::int64_t>();
  // Both limits are allowed: with a skew of 60 and now at 1000, an iat from 940 to 1060 passes.
  if (at > now + expected.skew.count() || at < now - expected.skew.count()) {
    return unexpected(std::string("proof is stale"));
  }
  // The jti goes back to the caller; BrowserApi::lease() keeps it to refuse a second use with the
  // same credential.
  return CheckedProof{thumbprint, *jti};
}

}  // namespace qv::local_service
