#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv/local_service/local_service.hpp"

namespace qv::local_service {

// A device counted against an account. Devices that signed in carry the fingerprint they
// signed in with; seeded ones have none.
struct AccountDevice {
  std::string id;
  std::string name;     // "" = unknown
  std::string os_info;  // "" = unknown
  std::string last_seen;
  std::string fingerprint;
};

struct AccountUser {
  std::string id;
  std::string email;
  std::string password;  // "" = none
  std::string name;
  std::string plan;
  int device_limit = 5;
  bool terms_accepted = true;
  std::vector<AccountDevice> devices;
  std::optional<ProfilePlan> profile_plan{};
};

// What a sign-in request says about the device signing in.
struct SigningDevice {
  std::string fingerprint;
  std::string name;
  std::string os_info;
};

// The service's accounts, found by e-mail address without regard to ASCII case. Not
// thread-safe.
class AccountBook {
 public:
  // Replaces an account with the same address, keeping its id.
  void seed(SeededUser user);
  // A new account with the defaults of SeededUser; none when the address is taken.
  AccountUser* create(const std::string& email, const std::string& name,
                      const std::string& password);
  AccountUser* find(const std::string& email);

 private:
  std::vector<AccountUser> users_;
};

// The address as accounts and mailboxes are keyed.
std::string address_key(const std::string& email);

// The current time as RFC 3339 in UTC, whole seconds.
std::string rfc3339_now();

}  // namespace qv::local_service
