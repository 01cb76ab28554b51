#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/stealth_proto/ticket.hpp"

namespace qv::local_service {

// The service's Ed25519 ticket key, made at start and held only in memory, and the tickets it
// signs for the Tessline servers of its offers: one per connect, with a random value.
class StealthTickets {
 public:
  // A new key from OpenSSL's secure generator.
  static Result<StealthTickets, std::string> make();

  StealthTickets(const StealthTickets&) = delete;
  StealthTickets& operator=(const StealthTickets&) = delete;
  StealthTickets(StealthTickets&& other) noexcept;
  StealthTickets& operator=(StealthTickets&&) = delete;
  ~StealthTickets();

  // What a Tessline server admits tickets with.
  const stealth_proto::ticket::Key& public_key() const { return public_key_; }
  // URL-safe base64 without padding, 43 characters.
  std::string public_key_text() const;

  // A ticket for `node` that expires `lifetime` after `now`: at once for a lifetime of zero or
  // less. Fails for a node name of 256 bytes or more.
  Result<std::string, std::string> issue(std::string_view node, std::chrono::seconds lifetime,
                                         std::chrono::system_clock::time_point now) const;

 private:
  explicit StealthTickets(const stealth_proto::ticket::Key& seed);

  stealth_proto::ticket::Key seed_{};  // wiped when the holder goes
  stealth_proto::ticket::Key public_key_{};
};

}  // namespace qv::local_service
