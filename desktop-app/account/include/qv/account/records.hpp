#pragma once

// The app-auth answers as the app reads them: the sign-in step (`AuthStep`) with its user and
// devices, and the native Sign in with Apple answer. Keys are lowerCamelCase and exact; unknown
// keys are ignored; a key given twice or a missing required key is an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/base/secure_buffer.hpp"
#include "qv/json/codec.hpp"

namespace qv::account {

struct AppUser {
  std::string id;
  std::string email;
  std::optional<std::string> full_name;  // "fullName"
  friend bool operator==(const AppUser&, const AppUser&) = default;
};

// One device already counted against the account.
struct LimitDevice {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> os_info;    // "osInfo"
  std::optional<std::string> last_seen;  // "lastSeen"
  friend bool operator==(const LimitDevice&, const LimitDevice&) = default;
};

// The service's answer to a sign-in step, tagged by "step".
struct AuthStep {
  struct SignedIn {
    base::SecureString token;  // a secret: never logged
    AppUser user;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  struct NeedsProfile {
    std::string signup_ticket;  // "signupTicket"
    std::string email;
    friend bool operator==(const NeedsProfile&, const NeedsProfile&) = default;
  };
  struct NeedsTerms {
    std::string signup_ticket;
    std::string provider;  // empty when absent
    std::string email;
    std::optional<std::string> suggested_name;  // "suggestedName"
    friend bool operator==(const NeedsTerms&, const NeedsTerms&) = default;
  };
  struct DeviceLimit {
    std::string device_ticket;         // "deviceTicket"
    std::uint32_t max_devices = 0;     // "maxDevices"
    bool non_reusable_slots = false;   // "nonReusableSlots"
    std::vector<LimitDevice> devices;  // empty when absent
    friend bool operator==(const DeviceLimit&, const DeviceLimit&) = default;
  };
  using Variant = std::variant<SignedIn, NeedsProfile, NeedsTerms, DeviceLimit>;

  Variant value;
  friend bool operator==(const AuthStep&, const AuthStep&) = default;
};

// What the native Sign in with Apple function gives on success.
struct AppleCredential {
  base::SecureString identity_token;  // "identityToken"
  std::optional<std::string> email;
  std::optional<std::string> full_name;  // "fullName"
  friend bool operator==(const AppleCredential&, const AppleCredential&) = default;
};

// The outcome of one native Sign in with Apple call.
struct AppleOutcome {
  struct Granted {
    AppleCredential credential;
    friend bool operator==(const Granted&, const Granted&) = default;
  };
  // A newer call took over.
  struct Replaced {
    friend bool operator==(Replaced, Replaced) = default;
  };
  // No window can present the sheet: "{code}: {message}".
  struct NoWindow {
    std::string message;
    friend bool operator==(const NoWindow&, const NoWindow&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Variant = std::variant<Granted, Replaced, NoWindow, Failed>;

  // Status 0 reads `text` as an AppleCredential (failing as the JSON reader does); 1 is
  // Replaced; 2 and every other status carry "{code}: {message}" of the JSON object in `text`,
  // code 0 when absent, fractional or out of range, message empty when absent or not text.
  static json::Result<AppleOutcome> read(int status, std::string_view text);

  Variant value;
  friend bool operator==(const AppleOutcome&, const AppleOutcome&) = default;
};

}  // namespace qv::account

namespace qv::json {

template <>
struct Codec<qv::account::AppUser> {
  static Result<qv::account::AppUser> read(const Value& v);
};
template <>
struct Codec<qv::account::LimitDevice> {
  static Result<qv::account::LimitDevice> read(const Value& v);
};
template <>
struct Codec<qv::account::AuthStep> {
  static Result<qv::account::AuthStep> read(const Value& v);
};
template <>
struct Codec<qv::account::AppleCredential> {
  static Result<qv::account::AppleCredential> read(const Value& v);
};

}  // namespace qv::json
