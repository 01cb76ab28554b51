#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/testing/local_service.hpp"

namespace qv::testing {

// The service's account side: seeded users, e-mail codes, sign-in steps and the tokens it
// mints. Thread-safe.
class AccountApi {
 public:
  void seed_user(SeededUser user);
  std::optional<std::string> mailbox_code(const std::string& email) const;
  void revoke_sessions(const std::string& email);

 private:
  mutable std::mutex mutex_;
  std::vector<SeededUser> users_;
};

}  // namespace qv::testing
