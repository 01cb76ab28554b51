/*
 * Collects the names for a server certificate: a fixed set first, then the bind address and the
 * extra names, sorted into DNS names or IP addresses by whether inet_pton can parse them.
 * Duplicates are dropped by exact text, and the first extra name that fits neither list ends the
 * call with an error.
 */
#include "certificate_names.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace qv::local_service {
namespace {

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_wildcard(const std::string& address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

bool is_dns_name(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '*';
  });
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

}  // namespace

Result<CertificateNames, std::string> certificate_names(const std::string& bind_address,
                                                        const std::vector<std::string>& extra) {
  CertificateNames names{{"api.quorvel.com", "www.quorvel.com", "updates.quorvel.com"},
                         {"127.0.0.1"}};
  // A bind address that is a host name is passed over without an error, unlike a bad extra name.
  if (!is_wildcard(bind_address) && is_ip_literal(bind_address)) {
    add_once(names.ip_addresses, bind_address);
  }
  for (const auto& name : extra) {
    if (is_ip_literal(name)) {
      add_once(names.ip_addresses, name);
    } else if (is_dns_name(name)) {
      add_once(names.dns_names, name);
    } else {
      return unexpected("not a host name: " + name);
    }
  }
  return names;
}

}  // namespace qv::local_service
