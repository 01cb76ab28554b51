/*
 * Makes a signing key pair and turns node names into signed tickets. make() draws a random seed
 * and derives the public key from it once; issue() then signs with that seed, adding a fresh
 * random value and an absolute expiry each time. The seed's copies are wiped as they are dropped:
 * the local one in make(), a moved-from holder's and a destroyed holder's.
 */
#include "stealth_tickets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

using stealth_proto::ticket::Key;
using stealth_proto::ticket::Value;

template <std::size_t N>
bool fill_random(std::array<std::uint8_t, N>& bytes) {
  return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

std::uint64_t expiry_of(std::chrono::seconds lifetime, std::chrono::system_clock::time_point now) {
  const auto since_1970 = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // Clamped because the result is unsigned: a negative sum would wrap to a far-future expiry. At
  // 1000 s since 1970, a lifetime of 60 gives 1060 and one of -2000 gives 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, (since_1970 + lifetime).count()));
}

}  // namespace

Result<StealthTickets, std::string> StealthTickets::make() {
  Key seed{};
  if (!fill_random(seed)) return unexpected(std::string("no random source for the ticket key"));
  StealthTickets tickets(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  // The constructor cannot return an error, so a public key still at its default value means the
  // derivation failed.
  if (tickets.public_key_ == Key{}) {
    return unexpected(std::string("the ticket key could not be made"));
  }
  return tickets;
}

StealthTickets::StealthTickets(const Key& seed) : seed_(seed) {
  if (auto derived = stealth_proto::ticket::public_key(seed_)) public_key_ = *derived;
}

StealthTickets::StealthTickets(StealthTickets&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  // The moved-from holder can no longer sign; its public key stays readable.
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

StealthTickets::~StealthTickets() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::string StealthTickets::public_key_text() const {
  return base::base64url_encode(public_key_);
}

Result<std::string, std::string> StealthTickets::issue(
    std::string_view node, std::chrono::seconds lifetime,
    std::chrono::system_clock::time_point now) const {
  Value value{};
  if (!fill_random(value)) return unexpected(std::string("no random source for a ticket"));
  auto ticket = stealth_proto::ticket::sign(node, expiry_of(lifetime, now), value, seed_);
  if (!ticket) return unexpected("cannot sign a ticket: " + ticket.error().text());
  return std::move(*ticket);
}

}  // namespace qv::local_service
