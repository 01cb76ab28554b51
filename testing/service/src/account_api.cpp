/*
 * Keeps the seeded users under `mutex_`, one for an e-mail address.
 */
#include "account_api.hpp"

#include <algorithm>

namespace qv::testing {

void AccountApi::seed_user(SeededUser user) {
  std::lock_guard lock(mutex_);
  // Seeding an address again replaces its user rather than adding another.
  std::erase_if(users_, [&](const SeededUser& held) { return held.email == user.email; });
  users_.push_back(std::move(user));
}

std::optional<std::string> AccountApi::mailbox_code(const std::string&) const {
  return std::nullopt;
}

void AccountApi::revoke_sessions(const std::string&) {}

}  // namespace qv::testing
