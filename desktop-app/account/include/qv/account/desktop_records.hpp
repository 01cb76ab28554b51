#pragma once

// What the window is shown of the account: the signed-in user and the sign-in step. Written
// field by field, in the order below.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv/account/records.hpp"
#include "qv/json/codec.hpp"

namespace qv::account {

// {"email", "userId", "planCode", "expired", then "fullName" and "planName" only when known}.
struct DesktopUser {
  std::string email;
  std::string user_id;
  std::string plan_code;
  bool expired = false;
  std::optional<std::string> full_name;
  std::optional<std::string> plan_name;
  friend bool operator==(const DesktopUser&, const DesktopUser&) = default;

  json::Json to_json() const;
};

// The window's sign-in step, tagged by "step".
struct DesktopStep {
  struct SignedIn {
    DesktopUser profile;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  struct NeedsProfile {
    std::string ticket;
    std::string email;
    friend bool operator==(const NeedsProfile&, const NeedsProfile&) = default;
  };
  struct NeedsTerms {
    std::string ticket;
    std::string email;
    std::string provider;
    std::optional<std::string> suggested_name;  // written as null when absent
    friend bool operator==(const NeedsTerms&, const NeedsTerms&) = default;
  };
  struct DeviceLimit {
    std::string ticket;
    std::uint32_t max_devices = 0;
    bool non_reusable_slots = false;
    std::vector<LimitDevice> devices;  // name, osInfo and lastSeen written as null when absent
    friend bool operator==(const DeviceLimit&, const DeviceLimit&) = default;
  };
  struct Cancelled {
    friend bool operator==(Cancelled, Cancelled) = default;
  };
  using Variant = std::variant<SignedIn, NeedsProfile, NeedsTerms, DeviceLimit, Cancelled>;

  Variant value;
  friend bool operator==(const DesktopStep&, const DesktopStep&) = default;

  const DesktopUser* signed_in_user() const {
    const auto* signed_in = std::get_if<SignedIn>(&value);
    return signed_in ? &signed_in->profile : nullptr;
  }
  json::Json to_json() const;
};

}  // namespace qv::account
