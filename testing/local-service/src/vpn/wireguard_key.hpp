#pragma once

#include <string>

#include "qv/base/result.hpp"

namespace qv::local_service {

// An X25519 key pair in WireGuard's text form: standard Base64 with padding (44 characters).
struct WireGuardKeyPair {
  std::string private_key;
  std::string public_key;
};

Result<WireGuardKeyPair, std::string> make_wireguard_key_pair();

// True for the canonical Base64 text of 32 bytes, as WireGuard keys are written.
bool is_wireguard_key(const std::string& text);

}  // namespace qv::local_service
