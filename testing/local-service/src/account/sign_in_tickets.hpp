#pragma once

#include <map>
#include <optional>
#include <string>

#include "account_book.hpp"
#include "code_flows.hpp"

namespace qv::local_service {

// What a ticket lets its holder do next.
enum class TicketKind {
  Profile,  // make the account of `email` (sign-up)
  Terms,    // accept the terms for the account of `email`
  Device,   // remove a device of `email` and sign in
};

struct SignInTicket {
  TicketKind kind;
  std::string email;
  SigningDevice device;  // the device that signs in once the step is done
  AccountClock::time_point expires;
};

// Sign-up and device tickets: random, single use, expiring. Not thread-safe.
class SignInTickets {
 public:
  std::string issue(SignInTicket ticket);
  // The live ticket of that kind; none for an unknown, expired or other kind of ticket.
  std::optional<SignInTicket> find(const std::string& id, TicketKind kind,
                                   AccountClock::time_point now) const;
  void use(const std::string& id) { tickets_.erase(id); }

 private:
  std::map<std::string, SignInTicket> tickets_;
};

}  // namespace qv::local_service
