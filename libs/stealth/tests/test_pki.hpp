#pragma once

#include <asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::stealth::testing {

// A CA and a server certificate it signed (P-256), made once per process.
struct TestPki {
  std::vector<std::uint8_t> ca_der;
  std::vector<std::uint8_t> server_der;  // for `server_name` and 127.0.0.1
  std::vector<std::uint8_t> server_key_der;
  std::string server_name;

  static const TestPki& shared();
  // Another CA, which signed nothing here.
  static std::vector<std::uint8_t> other_ca_der();

  // A TLS server context with the server certificate; ALPN not checked.
  std::shared_ptr<asio::ssl::context> server_context() const;
};

}  // namespace qv::stealth::testing
