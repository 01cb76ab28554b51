/*
 * Stores sign-in tickets under random ids and returns copies of them while they last.
 */
#include "sign_in_tickets.hpp"

#include "../core/random_text.hpp"

namespace qv::local_service {

std::string SignInTickets::issue(SignInTicket ticket) {
  std::string id = (ticket.kind == TicketKind::Device ? "device-" : "signup-") + random_hex(16);
  tickets_.emplace(id, std::move(ticket));
  return id;
}

// Finding a ticket does not use it up; the caller ends it with use. A ticket is already expired at
// the exact moment of `expires`.
std::optional<SignInTicket> SignInTickets::find(const std::string& id, TicketKind kind,
                                                AccountClock::time_point now) const {
  const auto found = tickets_.find(id);
  if (found == tickets_.end() || found->second.kind != kind || now >= found->second.expires) {
    return std::nullopt;
  }
  return found->second;
}

}  // namespace qv::local_service
