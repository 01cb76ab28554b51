#pragma once

#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::local_service {

// The names the service's TLS certificate carries.
struct CertificateNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
};

// The product's API, website and update host names, 127.0.0.1, the bind address when it is a
// concrete IP address, and the extra names (IP literals among them become IP addresses).
// A name with characters other than letters, digits, '-', '.' and '*' is refused.
Result<CertificateNames, std::string> certificate_names(const std::string& bind_address,
                                                        const std::vector<std::string>& extra);

}  // namespace qv::local_service
