/*
 * Builds throwaway P-256 certificates in memory with OpenSSL and keeps them as DER bytes, so the
 * tests need no key files. The CA comes first because the server certificate takes its issuer name
 * and signature from it. Both are serialized before the OpenSSL objects are freed, and server
 * contexts are later loaded from those cached bytes alone.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qv::stealth::testing {
namespace {

// Owns both OpenSSL objects. Freeing null is a no-op, so a half-filled value is still released
// when a check throws. It is passed by reference, since a copy would free the same pointers twice.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  ~Made() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension");
  // X509_add_ext stores its own copy, so this one still has to be freed here.
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name`, signed by `issuer` (itself when null).
void make(Made& made, const char* common_name, const Made* issuer, const char* alt_names) {
  made.key = EVP_EC_gen("P-256");
  made.certificate = X509_new();
  check(made.key && made.certificate, "key");
  X509* certificate = made.certificate;
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(certificate, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Starting an hour in the past keeps the certificate valid under small clock differences; it
  // ends 30 days (2,592,000 s) from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate copies its issuer from its own subject, so the subject must be
  // filled in before this.
  X509* signer = issuer ? issuer->certificate : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509_set_pubkey(certificate, made.key);
  if (issuer == nullptr) {
    add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(certificate, signer, NID_basic_constraints, "CA:FALSE");
    add_extension(certificate, signer, NID_subject_alt_name, alt_names);
  }
  EVP_PKEY* signing = issuer ? issuer->key : made.key;
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(certificate, signing, EVP_sha256()) > 0, "sign");
}

std::vector<std::uint8_t> der_of(X509* certificate) {
  // A null pointer makes OpenSSL allocate the buffer, which the caller then releases with
  // OPENSSL_free.
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(certificate, &bytes);
  check(length > 0, "der");
  std::vector<std::uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);
  return der;
}

std::vector<std::uint8_t> der_of(EVP_PKEY* key) {
  unsigned char* bytes = nullptr;
  const int length = i2d_PrivateKey(key, &bytes);
  check(length > 0, "key der");
  std::vector<std::uint8_t> der(bytes, bytes + length);
  OPENSSL_free(bytes);
  return der;
}

}  // namespace

const TestPki& TestPki::shared() {
  // The static initializer runs once, even with concurrent callers; if it throws, the next call
  // tries again.
  static const TestPki pki = [] {
    Made ca;
    make(ca, "Tessline test CA", nullptr, nullptr);
    Made server;
    make(server, "tessline.test", &ca, "DNS:tessline.test,IP:127.0.0.1");
    return TestPki{der_of(ca.certificate), der_of(server.certificate), der_of(server.key),
                   "tessline.test"};
  }();
  return pki;
}

std::vector<std::uint8_t> TestPki::other_ca_der() {
  Made ca;
  make(ca, "Another test CA", nullptr, nullptr);
  return der_of(ca.certificate);
}

std::shared_ptr<asio::ssl::context> TestPki::server_context() const {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate(asio::buffer(server_der), asio::ssl::context::asn1);
  context->use_private_key(asio::buffer(server_key_der), asio::ssl::context::asn1);
  // OpenSSL then treats a peer that closes TCP without a close_notify as a normal end of stream.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

}  // namespace qv::stealth::testing
