#pragma once

#include <string>
#include <vector>

#include "openssl_handles.hpp"
#include "qv/base/result.hpp"

namespace qv::local_service {

// A key with the certificate issued for it, as objects and as PEM text.
struct IssuedCertificate {
  ssl::Key key;
  ssl::Certificate certificate;
  std::string key_pem;  // PKCS#8
  std::string certificate_pem;
};

// A certificate authority made for one run of the service (P-256, ECDSA with SHA-256).
// Issuing is const and may run on several threads at once.
class TestCa {
 public:
  static Result<TestCa, std::string> make(const std::string& common_name);

  const std::string& certificate_pem() const { return self_.certificate_pem; }

  // A fresh P-256 key and a TLS server certificate for the names and IP addresses, with the
  // extended key usage `key_usage` (OpenSSL's short names: "serverAuth", "clientAuth").
  Result<IssuedCertificate, std::string> issue_server(
      const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
      const std::string& key_usage = "serverAuth") const;

  // Checks the PKCS#10 request's own signature and gives a TLS client certificate (PEM) for its
  // key with the subject CN `common_name`; the request's subject is not used.
  Result<std::string, std::string> sign_client_request(const std::string& request_pem,
                                                       const std::string& common_name) const;

 private:
  explicit TestCa(IssuedCertificate self) : self_(std::move(self)) {}

  IssuedCertificate self_;
};

}  // namespace qv::local_service
