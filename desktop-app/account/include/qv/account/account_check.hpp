#pragma once

// The session check: the signed-in user's profile read from the website, its name and plan
// kept as the account's details, and the plan answered to the window.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "qv/account/account.hpp"
#include "qv/account/commands.hpp"
#include "qv/account/host.hpp"
#include "qv/json/codec.hpp"

namespace qv::account {

// "subscription" of a profile.
struct DesktopPlan {
  std::string plan_name;                          // "planName"
  std::string plan_code;                          // "planCode"
  std::string status;                             // "status"
  std::optional<std::string> current_period_end;  // "currentPeriodEnd"
  std::int64_t days_remaining = 0;                // "daysRemaining", read and not used
  friend bool operator==(const DesktopPlan&, const DesktopPlan&) = default;
};

// "user" of a profile.
struct DesktopProfile {
  std::string email;
  std::optional<std::string> full_name;  // "fullName"
  std::optional<DesktopPlan> subscription;
  friend bool operator==(const DesktopProfile&, const DesktopProfile&) = default;
};

// The answer of "/api/user/profile-data".
struct ProfileBody {
  bool success = false;
  DesktopProfile user;
  friend bool operator==(const ProfileBody&, const ProfileBody&) = default;
};

// The details a profile gives: the name when it has a character other than white space (kept
// as sent), the plan's name when there is a plan.
Details details_of(const DesktopProfile& profile);

namespace in_app {

// Null when signed out (nothing sent). Otherwise GET "/api/user/profile-data" with the token:
// a status other than 200 is Api "HTTP {status}: Failed to fetch profile ({status})" (no
// sign-out), a body that does not decode "request failed: {}". The details are kept only when
// the session is still the one asked for; a change of them is announced once with
// "account-changed". Answers {"type": "valid", "subscription": {planCode, status, expiresAt}}
// ("" when the plan has no end), with "subscription" null when the profile has no plan.
asio::awaitable<CommandResult> account_check(Host& host, Account& account);

}  // namespace in_app
}  // namespace qv::account

namespace qv::json {
template <>
struct Codec<qv::account::DesktopPlan> {
  static Result<qv::account::DesktopPlan> read(const Value& v);
};
template <>
struct Codec<qv::account::DesktopProfile> {
  static Result<qv::account::DesktopProfile> read(const Value& v);
};
template <>
struct Codec<qv::account::ProfileBody> {
  static Result<qv::account::ProfileBody> read(const Value& v);
};
}  // namespace qv::json
