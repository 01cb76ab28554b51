/*
 * Makes a fresh P-256 key and a PKCS#10 certificate request signed with it, both as PEM text.
 * OpenSSL does the key work and the signature, while the request itself is put together byte by
 * byte from fixed DER pieces and the der() helper. The key is written as PKCS#8, read back and
 * checked, and the request is built from that reading, so the key handed out and the request
 * belong together. Any step that fails ends the enrollment with one of two fixed texts.
 */
#include "qv/vpn/enrollment.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

namespace qv::vpn {
namespace {

// The only texts an enrollment error carries: one for making the key and signing, one for reading
// the key back and taking its public point. OpenSSL's own reasons are not passed on.
constexpr std::string_view kEnrollmentFailed = "P-256 device enrollment failed";
constexpr std::string_view kImportFailed = "P-256 key import failed";

// SEQUENCE { OID id-ecPublicKey 1.2.840.10045.2.1, OID prime256v1 1.2.840.10045.3.1.7 }
constexpr std::array<std::uint8_t, 21> kEcP256Algorithm = {
    0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// SEQUENCE { OID ecdsa-with-SHA256 1.2.840.10045.4.3.2 }, without parameters
constexpr std::array<std::uint8_t, 12> kEcdsaSha256Algorithm = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                                0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
// INTEGER 0: the request's version
constexpr std::array<std::uint8_t, 3> kVersion0 = {0x02, 0x01, 0x00};
// An empty SEQUENCE: the subject has no name at all
constexpr std::array<std::uint8_t, 2> kEmptySubject = {0x30, 0x00};
// An empty [0]: no attributes
constexpr std::array<std::uint8_t, 2> kNoAttributes = {0xA0, 0x00};

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::size_t kPointSize = 65;  // 04, X, Y

// These deleters let every early return below free its OpenSSL objects; unique_ptr does not call
// them for null.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free>;

// OpenSSL queues its errors per thread. Clearing the queue keeps a failure here from being taken
// for the failure of a later, unrelated OpenSSL call on the same thread.
qv::unexpected<EnrollmentError> failed(std::string_view text) {
  ERR_clear_error();
  return qv::unexpected(EnrollmentError{std::string(text)});
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A BIT STRING whose bits all count: the leading 00 says no bit of the last byte is unused.
std::vector<std::uint8_t> bit_string(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> content{0x00};
  append(content, bytes);
  return der(kBitString, content);
}

// A new P-256 key as its PKCS#8 DER document.
qv::Result<base::SecureBuffer, EnrollmentError> generate_pkcs8() {
  const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failed(kEnrollmentFailed);
  const Pkcs8 info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return failed(kEnrollmentFailed);
  // With a null output the call only reports the encoded length, which sizes the buffer exactly.
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) return failed(kEnrollmentFailed);
  base::SecureBuffer document(static_cast<std::size_t>(size));
  // i2d moves the pointer it is given past the bytes it wrote, so it gets a copy and `document`
  // keeps its own start.
  auto* out = document.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size) return failed(kEnrollmentFailed);
  return document;
}

// The signing key read back from its PKCS#8 document; it must be a P-256 key.
qv::Result<Pkey, EnrollmentError> load_pkcs8(const base::SecureBuffer& document) {
  // d2i advances its input pointer in the same way, hence the separate variable.
  const auto* in = document.data();
  const Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(document.size())));
  if (!info) return failed(kImportFailed);
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return failed(kImportFailed);
  // OpenSSL reports the curve generated as "P-256" under the name "prime256v1", so that is the
  // name to compare with. A group name too long for the buffer makes the call fail, which refuses
  // the key as well.
  std::array<char, 32> group{};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                     group.size(), nullptr) != 1 ||
      std::string_view(group.data()) != "prime256v1") {
    return failed(kImportFailed);
  }
  return key;
}

// The public key as the uncompressed curve point: 04, X, Y.
qv::Result<std::vector<std::uint8_t>, EnrollmentError> uncompressed_point(EVP_PKEY* key) {
  // The format has to be set before the point is read: a compressed point would be 33 bytes and
  // fail the size check below.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1) {
    return failed(kImportFailed);
  }
  std::vector<std::uint8_t> point(kPointSize);
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &size) != 1 ||
      size != kPointSize || point[0] != 0x04) {
    return failed(kImportFailed);
  }
  return point;
}

// With the 65-byte point, the BIT STRING takes 68 bytes (tag, length, the 00 and the point).
// Together with the 21 algorithm bytes that makes 89 of content, and 91 with the outer header.
std::vector<std::uint8_t> subject_public_key_info(std::span<const std::uint8_t> point) {
  std::vector<std::uint8_t> content;
  append(content, kEcP256Algorithm);
  append(content, bit_string(point));
  return der(kSequence, content);
}

// The part of the request that gets signed. PKCS#10 fixes the order: version, subject, public key,
// attributes. The sizes are 3 + 2 + 91 + 2 = 98 bytes, or 100 with the header.
std::vector<std::uint8_t> certification_request_info(std::span<const std::uint8_t> point) {
  std::vector<std::uint8_t> content;
  append(content, kVersion0);
  append(content, kEmptySubject);
  append(content, subject_public_key_info(point));
  append(content, kNoAttributes);
  return der(kSequence, content);
}

// The ECDSA-SHA256 signature of `data` in its DER form.
qv::Result<std::vector<std::uint8_t>, EnrollmentError> sign(EVP_PKEY* key,
                                                            std::span<const std::uint8_t> data) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  // The call with a null signature signs nothing and gives an upper bound for the size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1) {
    return failed(kEnrollmentFailed);
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1) {
    return failed(kEnrollmentFailed);
  }
  // A DER ECDSA signature varies in length, since its two integers do, so it can be shorter than
  // the bound. Left-over bytes would corrupt the BIT STRING made from it.
  signature.resize(size);
  return signature;
}

}  // namespace

qv::Result<Enrollment, EnrollmentError> openvpn_enrollment() {
  const auto document = generate_pkcs8();
  if (!document) return qv::unexpected(document.error());
  const auto key = load_pkcs8(*document);
  if (!key) return qv::unexpected(key.error());
  const auto point = uncompressed_point(key->get());
  if (!point) return qv::unexpected(point.error());

  const auto info = certification_request_info(*point);
  // The signature covers `info` with its own SEQUENCE header, so the very same bytes must go into
  // the request below; encoding them differently would invalidate it.
  const auto signature = sign(key->get(), info);
  if (!signature) return qv::unexpected(signature.error());

  std::vector<std::uint8_t> request;
  append(request, info);
  append(request, kEcdsaSha256Algorithm);
  append(request, bit_string(*signature));

  const auto request_pem = pem("CERTIFICATE REQUEST", der(kSequence, request));
  // Only the request is copied into an ordinary string, as it holds nothing secret; the private
  // key's text comes straight from pem().
  return Enrollment{
      .key = pem("PRIVATE KEY", *document),
      .certificate_request = std::string(request_pem.view()),
  };
}

}  // namespace qv::vpn
