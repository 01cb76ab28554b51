/*
 * Keeps accounts in a plain vector and finds them by a linear scan over lower-cased addresses.
 * Seeding and creating both go through that same lookup, which is what keeps one account per
 * address. Pointers handed out lead into the vector, so they hold until another account is added.
 */
#include "account_book.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "../core/random_text.hpp"

namespace qv::local_service {

std::string address_key(const std::string& email) {
  std::string key = email;
  std::ranges::transform(key, key.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return key;
}

std::string rfc3339_now() {
  // Without the floor, the seconds would be printed with a fraction.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

void AccountBook::seed(SeededUser user) {
  // The address is copied, not moved, because find() below still needs it.
  AccountUser account{
      "user-" + random_hex(8), user.email,        std::move(user.password), std::move(user.name),
      std::move(user.plan),    user.device_limit, user.terms_accepted,      {}};
  for (auto& device : user.devices) {
    account.devices.push_back(
        {std::move(device.id), std::move(device.name), {}, std::move(device.last_seen), {}});
  }
  if (AccountUser* held = find(user.email)) {
    // Everything but the id is replaced, so earlier devices and a profile plan are dropped.
    account.id = held->id;
    *held = std::move(account);
    return;
  }
  users_.push_back(std::move(account));
}

AccountUser* AccountBook::create(const std::string& email, const std::string& name,
                                 const std::string& password) {
  if (find(email) != nullptr) return nullptr;
  const SeededUser defaults;
  users_.push_back({"user-" + random_hex(8),
                    email,
                    password,
                    name,
                    defaults.plan,
                    defaults.device_limit,
                    true,
                    {}});
  return &users_.back();
}

AccountUser* AccountBook::find(const std::string& email) {
  const std::string key = address_key(email);
  const auto found = std::ranges::find_if(
      users_, [&](const AccountUser& user) { return address_key(user.email) == key; });
  return found == users_.end() ? nullptr : &*found;
}

}  // namespace qv::local_service
