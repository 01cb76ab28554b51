#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::api_test_server {

struct TestCertificate {
  std::filesystem::path cert_file;  // PEM; also the CA file a client must trust
  std::filesystem::path key_file;   // PEM
};

// Writes a fresh self-signed P-256 certificate for `dns_names` and 127.0.0.1 into `dir`.
Result<TestCertificate, std::string> make_test_certificate(
    const std::filesystem::path& dir, const std::vector<std::string>& dns_names);

}  // namespace qv::api_test_server
