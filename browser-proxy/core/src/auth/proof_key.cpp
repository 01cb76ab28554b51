/*
 * Holds a P-256 signing key and makes signed request proofs with it. A key comes from stored bytes
 * through make() or from generate(), and both derive the public point from the scalar, so the two
 * halves match. proof() joins a header that carries the public key with claims about one request,
 * and sign() signs the joined text. proofTarget() brings the request address to one normal form
 * first. OpenSSL objects sit in owning pointers, so an early return on failure frees them.
 */
#include "qv/browser_core/proof_key.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "qv/base/encoding.hpp"

namespace qv::browser_core {
namespace {

// The free function is part of the type, so the pointers need no stored deleter. BN_clear_free
// also wipes the number, which matters because Bn holds private scalars.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

QVError invalid_key() {
  return QVError("The proof key is not valid.");
}
QVError signing_failed() {
  return QVError("Unable to sign the request proof.");
}

Group p256() {
  return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// The uncompressed public point of scalar `d`, when 0 < d < n.
std::optional<std::array<std::uint8_t, 65>> public_point(const EC_GROUP* group, const BIGNUM* d,
                                                         BN_CTX* ctx) {
  // Zero would give the point at infinity, which has no coordinates, and scalars from n upwards
  // repeat points that smaller ones already give. The order is borrowed from the group and must
  // not be freed.
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0) {
    return std::nullopt;
  }
  Point point(EC_POINT_new(group));
  if (!point || EC_POINT_mul(group, point.get(), d, nullptr, nullptr, ctx) != 1)
    return std::nullopt;
  // The 65 bytes are one format byte, then X in bytes 1 to 32 and Y in bytes 33 to 64. jwk() and
  // generate() rely on these offsets.
  std::array<std::uint8_t, 65> out{};
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx) != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The OpenSSL key of a scalar and its public point.
Pkey signing_key(std::span<const std::uint8_t> scalar, const std::array<std::uint8_t, 65>& point) {
  // The scalar is secret, so it is read into a number from OpenSSL's secure heap, where that heap
  // is set up.
  Bn d(BN_secure_new());
  if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return nullptr;
  ParamBld build(OSSL_PARAM_BLD_new());
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // EVP_PKEY_fromdata hands over a raw pointer. It gets its owner in the return statement, once
  // the call has succeeded.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string base64url_text(std::string_view text) {
  return base64URL(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Sorted keys at every level, no white space, "/" unescaped; invalid UTF-8 replaced.
std::string sorted_compact(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl allocates the part, so it is copied and then released with curl_free. A part that the
// address lacks, such as a port that was not written, gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string_view to_text(ProofKey::Kind kind) {
  return kind == ProofKey::Kind::enclave ? "enclave" : "software";
}

std::optional<ProofKey::Kind> proof_key_kind_from_text(std::string_view text) {
  if (text == "enclave") return ProofKey::Kind::enclave;
  if (text == "software") return ProofKey::Kind::software;
  return std::nullopt;
}

std::string base64URL(std::span<const std::uint8_t> bytes) {
  return base::base64url_encode(bytes);
}

// Takes the scalar as exactly 32 big-endian bytes. The public point is computed here and not
// accepted from the caller, and a scalar outside 1 to n - 1 is refused.
Expected<ProofKey> ProofKey::make(Kind kind, std::span<const std::uint8_t> data) {
  if (kind != Kind::software || data.size() != 32) return unexpected(invalid_key());
  Group group = p256();
  BnCtx ctx(BN_CTX_secure_new());
  Bn d(BN_secure_new());
  if (!group || !ctx || !d || !BN_bin2bn(data.data(), 32, d.get())) {
    return unexpected(invalid_key());
  }
  auto point = public_point(group.get(), d.get(), ctx.get());
  if (!point) return unexpected(invalid_key());
  return ProofKey(kind, base::SecureBuffer(data), *point);
}

Expected<ProofKey> ProofKey::generate(bool /*preferEnclave*/) {
  Group group = p256();
  BnCtx ctx(BN_CTX_secure_new());
  Bn d(BN_secure_new());
  Bn p(BN_new());
  Bn y(BN_new());
  Bn other_y(BN_new());
  if (!group || !ctx || !d || !p || !y || !other_y ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) != 1) {
    return unexpected(invalid_key());
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // d uniform in [1, n - 1].
  do {
    // The draw covers 0 to n - 1, so a zero is thrown away and drawn again.
    if (BN_priv_rand_range(d.get(), order) != 1) return unexpected(invalid_key());
  } while (BN_is_zero(d.get()));
  auto point = public_point(group.get(), d.get(), ctx.get());
  if (!point) return unexpected(invalid_key());
  // y > p - y: the point -P (scalar n - d) has the smaller y.
  if (!BN_bin2bn(point->data() + 33, 32, y.get()) || !BN_sub(other_y.get(), p.get(), y.get())) {
    return unexpected(invalid_key());
  }
  // As an example with small numbers, p = 23 and y = 17 give other_y = 6, so the key is switched
  // to the mirror point. With y = 6 it stays. The two are never equal, because p is odd.
  if (BN_cmp(y.get(), other_y.get()) > 0) {
    // The scalar has to change together with the point. As 0 < d < n, the new scalar n - d is in
    // the same range, and the point is derived again from it.
    if (!BN_sub(d.get(), order, d.get())) return unexpected(invalid_key());
    point = public_point(group.get(), d.get(), ctx.get());
    if (!point) return unexpected(invalid_key());
  }
  // Padding to 32 bytes keeps the leading zeros of a small scalar. Without them the stored bytes
  // would fail the length check in make().
  base::SecureBuffer scalar(32);
  if (BN_bn2binpad(d.get(), scalar.data(), 32) != 32) return unexpected(invalid_key());
  return ProofKey(Kind::software, std::move(scalar), *point);
}

std::map<std::string, std::string> ProofKey::jwk() const {
  const std::span<const std::uint8_t> point(public_);
  return {{"kty", "EC"},
          {"crv", "P-256"},
          {"x", base64URL(point.subspan(1, 32))},
          {"y", base64URL(point.subspan(33, 32))}};
}

// Hashes the public key as JSON with its names in alphabetical order and no spaces. The text is
// built by hand because one different byte would give another thumbprint. The base64url values
// contain nothing that needs escaping.
std::string ProofKey::thumbprint() const {
  const auto key = jwk();
  const std::string text =
      R"({"crv":"P-256","kty":"EC","x":")" + key.at("x") + R"(","y":")" + key.at("y") + R"("})";
  return base64URL(sha256(text));
}

// Signs with ECDSA over SHA-256 and returns r and s as 32 bytes each, the form that ES256 tokens
// use. OpenSSL produces a DER structure of varying length, so the signature is decoded and packed
// again.
Expected<std::array<std::uint8_t, 64>> ProofKey::sign(std::span<const std::uint8_t> bytes) const {
  if (kind_ != Kind::software) return unexpected(invalid_key());
  Pkey key = signing_key(data_.span(), public_);
  if (!key) return unexpected(invalid_key());
  MdCtx md(EVP_MD_CTX_new());
  std::size_t der_size = 0;
  // The call without an output buffer only asks for the largest possible size, so the same context
  // can still sign afterwards.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_size, bytes.data(), bytes.size()) != 1) {
    return unexpected(signing_failed());
  }
  std::vector<std::uint8_t> der(der_size);
  if (EVP_DigestSign(md.get(), der.data(), &der_size, bytes.data(), bytes.size()) != 1) {
    return unexpected(signing_failed());
  }
  const unsigned char* cursor = der.data();
  // The second call has set der_size to the real length, which can be less than the size of the
  // buffer.
  Sig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size)));
  if (!sig) return unexpected(signing_failed());
  std::array<std::uint8_t, 64> raw{};
  // r or s may be shorter than 32 bytes. Padding on the left keeps s at offset 32, where a reader
  // of the raw form expects it.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    return unexpected(signing_failed());
  }
  return raw;
}

// Returns header, claims and signature as three base64url parts joined by dots. The claims tie the
// proof to one method, address, time, jti and bearer token. The token itself is left out, and its
// SHA-256 hash stands in for it.
Expected<std::string> ProofKey::proof(std::string_view method, std::string_view url,
                                      std::string_view bearer,
                                      std::chrono::system_clock::time_point now,
                                      std::string_view jti) const {
  nlohmann::json key;
  for (const auto& [name, value] : jwk()) key[name] = value;
  const nlohmann::json header = {{"typ", "qv-proof+jwt"}, {"alg", "ES256"}, {"jwk", key}};
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const nlohmann::json claims = {{"htm", upper(method)},
                                 {"htu", proofTarget(url)},
                                 {"iat", static_cast<std::int64_t>(iat.count())},
                                 {"jti", std::string(jti)},
                                 {"ath", base64URL(sha256(bearer))}};
  // The signature covers this exact text, and the same string goes into the result, so nothing is
  // serialized twice.
  const std::string input =
      base64url_text(sorted_compact(header)) + "." + base64url_text(sorted_compact(claims));
  auto signature =
      sign(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  if (!signature) return unexpected(std::move(signature.error()));
  return input + "." + base64URL(*signature);
}

std::string proofTarget(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  // The flags let curl accept schemes it cannot transfer and keep "/../" in the path as written.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return text;
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  auto port = url_part(parsed.get(), CURLUPART_PORT);
  auto path = url_part(parsed.get(), CURLUPART_PATH);
  if (!scheme || !host) return text;
  *scheme = lower(*scheme);
  *host = lower(*host);
  // A default port means the same as none, so it is removed. An address without a port never
  // matches here and stays as it is.
  if ((*scheme == "https" && port == "443") || (*scheme == "http" && port == "80")) port.reset();
  if (!path || path->empty()) path = "/";
  std::string out = *scheme + "://" + *host;
  if (port) out += ":" + *port;
  return out + *path;
}

}  // namespace qv::browser_core
