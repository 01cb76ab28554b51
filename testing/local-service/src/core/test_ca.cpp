/*
 * Makes a small certificate authority in memory and issues TLS certificates from it through
 * OpenSSL. TestCa::make() creates the authority's key and self-signed certificate; issue_server()
 * makes a new key and certifies it, while sign_client_request() certifies the key found in a
 * caller's PKCS#10 request. Each describes the wanted content in a CertificateShape and hands it
 * to build_certificate(), which fills in and signs the X.509 object. Failures come back as text
 * that starts with the step that failed.
 */
#include "test_ca.hpp"

#include <openssl/pem.h>

#include <utility>

namespace qv::local_service {
namespace {

// 30 days, which is 30 * 24 * 3600 = 2,592,000 seconds from the moment of issue.
constexpr long kValiditySeconds = 30L * 24 * 3600;
// Starts the validity an hour in the past, so that a peer whose clock runs a little behind does
// not find the certificate not yet valid.
constexpr long kBackdateSeconds = 3600;

using Fail = std::string;

// What a certificate says beyond its key and issuer.
struct CertificateShape {
  std::string common_name;
  // Applied in list order, which matters: in a self-signed certificate the authority key
  // identifier is taken from the subject key identifier, so the latter has to come first.
  std::vector<std::pair<int, std::string>> extensions;  // NID and OpenSSL configuration value
};

Result<ssl::Key, Fail> make_p256_key() {
  ssl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unexpected(ssl::last_error("cannot make a P-256 key"));
  return key;
}

Result<std::string, Fail> write_certificate_pem(X509* certificate) {
  ssl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return unexpected(ssl::last_error("cannot write a certificate"));
  }
  return ssl::bio_text(bio.get());
}

// The null cipher and passphrase leave the PEM unencrypted, so the returned text is the bare
// private key.
Result<std::string, Fail> write_key_pem(EVP_PKEY* key) {
  ssl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return unexpected(ssl::last_error("cannot write a private key"));
  }
  return ssl::bio_text(bio.get());
}

bool set_random_serial(X509* certificate) {
  ssl::Bignum serial(BN_new());
  // 127 random bits keep the serial positive and within 16 bytes. BN_to_ASN1_INTEGER writes into
  // the certificate's own serial field, so there is no new object to free.
  return serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool set_subject(X509* certificate, const std::string& common_name) {
  X509_NAME* name = X509_get_subject_name(certificate);
  // The text is measured up to its terminating zero. OpenSSL limits a CN to 64 characters, so a
  // longer name makes the whole build fail.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                    -1, 0) == 1;
}

bool add_extensions(X509* certificate, X509* issuer, const CertificateShape& shape) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context lets "hash" read the subject's public key and "keyid" read the issuer's key
  // identifier. No configuration database is given, so each value has to be complete in itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : shape.extensions) {
    ssl::Extension extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) return false;
  }
  return true;
}

// Builds and signs a certificate for `subject_key`; a null `issuer` makes it self-signed.
Result<ssl::Certificate, Fail> build_certificate(EVP_PKEY* subject_key, X509* issuer,
                                                 EVP_PKEY* issuer_key,
                                                 const CertificateShape& shape) {
  ssl::Certificate certificate(X509_new());
  if (!certificate) return unexpected(ssl::last_error("cannot make a certificate"));
  X509* self = certificate.get();
  X509* signer = issuer != nullptr ? issuer : self;
  // The order of this chain matters. The key goes in before the extensions because the subject key
  // identifier is its hash, the subject before the issuer because a self-signed certificate copies
  // its own subject, and the signature last because it covers all the rest.
  const bool built =
      X509_set_version(self, X509_VERSION_3) == 1 && set_random_serial(self) &&
      X509_gmtime_adj(X509_getm_notBefore(self), -kBackdateSeconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(self), kValiditySeconds) != nullptr &&
      X509_set_pubkey(self, subject_key) == 1 && set_subject(self, shape.common_name) &&
      X509_set_issuer_name(self, X509_get_subject_name(signer)) == 1 &&
      add_extensions(self, signer, shape) && X509_sign(self, issuer_key, EVP_sha256()) > 0;
  if (!built) return unexpected(ssl::last_error("cannot build a certificate"));
  return certificate;
}

Result<IssuedCertificate, Fail> package(ssl::Key key, ssl::Certificate certificate) {
  auto key_text = write_key_pem(key.get());
  if (!key_text) return unexpected(std::move(key_text.error()));
  auto certificate_text = write_certificate_pem(certificate.get());
  if (!certificate_text) return unexpected(std::move(certificate_text.error()));
  return IssuedCertificate{std::move(key), std::move(certificate), std::move(*key_text),
                           std::move(*certificate_text)};
}

std::string subject_alt_names(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
  std::string names;
  const auto append = [&](const char* kind, const std::string& value) {
    if (!names.empty()) names += ',';
    names += kind;
    names += value;
  };
  for (const auto& name : dns_names) append("DNS:", name);
  for (const auto& address : ip_addresses) append("IP:", address);
  return names;
}

Result<ssl::Request, Fail> read_request(const std::string& request_pem) {
  // The BIO reads the caller's bytes in place, so request_pem has to outlive it; the parsed
  // request owns its own data.
  ssl::Bio bio(BIO_new_mem_buf(request_pem.data(), static_cast<int>(request_pem.size())));
  if (!bio) return unexpected(ssl::last_error("cannot read the certificate request"));
  ssl::Request request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!request) return unexpected(ssl::last_error("the certificate request is not PEM PKCS#10"));
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  // The request is signed with the private half of the key inside it, so this check shows that the
  // requester holds that key.
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) {
    return unexpected(ssl::last_error("the certificate request's signature does not verify"));
  }
  return request;
}

}  // namespace

Result<TestCa, std::string> TestCa::make(const std::string& common_name) {
  auto key = make_p256_key();
  if (!key) return unexpected(std::move(key.error()));
  const CertificateShape shape{common_name,
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}}};
  auto certificate = build_certificate(key->get(), nullptr, key->get(), shape);
  if (!certificate) return unexpected(std::move(certificate.error()));
  auto self = package(std::move(*key), std::move(*certificate));
  if (!self) return unexpected(std::move(self.error()));
  return TestCa(std::move(*self));
}

Result<IssuedCertificate, std::string> TestCa::issue_server(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
    const std::string& key_usage) const {
  auto key = make_p256_key();
  if (!key) return unexpected(std::move(key.error()));
  // The first DNS name becomes the CN, or the first address when there is no name. One of the
  // lists must have an entry, as at(0) throws on an empty one.
  const std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  const CertificateShape shape{common_name,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, key_usage},
                                {NID_subject_alt_name, subject_alt_names(dns_names, ip_addresses)},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}}};
  auto certificate = build_certificate(key->get(), self_.certificate.get(), self_.key.get(), shape);
  if (!certificate) return unexpected(std::move(certificate.error()));
  return package(std::move(*key), std::move(*certificate));
}

Result<std::string, std::string> TestCa::sign_client_request(const std::string& request_pem,
                                                             const std::string& common_name) const {
  auto request = read_request(request_pem);
  if (!request) return unexpected(std::move(request.error()));
  const CertificateShape shape{common_name,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_key_usage, "critical,digitalSignature"},
                                {NID_ext_key_usage, "clientAuth"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}}};
  // The public key is borrowed from `request`, which therefore has to stay alive until the
  // certificate is built.
  auto certificate = build_certificate(X509_REQ_get0_pubkey(request->get()),
                                       self_.certificate.get(), self_.key.get(), shape);
  if (!certificate) return unexpected(std::move(certificate.error()));
  return write_certificate_pem(certificate->get());
}

}  // namespace qv::local_service
