/*
 * Makes the throwaway certificate that the HTTPS test server presents. make_test_certificate
 * generates an EC key, fills in an X.509 certificate that names itself as issuer, signs it with
 * that same key and writes both as PEM files. OpenSSL objects and file handles sit in unique_ptrs
 * with matching deleters, so the early error returns free them too.
 */
#include "test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace qv::api_test_server {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// cert is both issuer and subject in the context because it signs itself. X509_add_ext stores a
// copy, so ext still frees its own.
bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TestCertificate, std::string> make_test_certificate(
    const std::filesystem::path& dir, const std::vector<std::string>& dns_names) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) return unexpected(std::string("cannot make a key"));

  std::string names = "IP:127.0.0.1";
  for (const auto& name : dns_names) names += ",DNS:" + name;

  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  // Signing comes last because the signature covers the extensions and the fields set above.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_alt_name, names) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return unexpected(std::string("cannot sign the certificate"));
  }

  TestCertificate out{dir / "server.pem", dir / "server.key"};
  std::unique_ptr<FILE, FileClose> cert_out(std::fopen(out.cert_file.c_str(), "w"));
  std::unique_ptr<FILE, FileClose> key_out(std::fopen(out.key_file.c_str(), "w"));
  if (!cert_out || !key_out || PEM_write_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return unexpected("cannot write into " + dir.string());
  }
  return out;
}

}  // namespace qv::api_test_server
