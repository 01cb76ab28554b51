#pragma once

// The sign-in settings the website serves ("/api/app/auth/config"). Keys lowerCamelCase,
// unknown keys ignored, a key given twice is an error.

#include <optional>
#include <string>

#include "qv/base/secure_buffer.hpp"
#include "qv/json/codec.hpp"

namespace qv::account {

// The OAuth client of the Google desktop sign-in.
struct GoogleDesktopClient {
  std::string client_id;                            // "clientId", empty when absent
  std::optional<base::SecureString> client_secret;  // "clientSecret": a secret, never logged
  friend bool operator==(const GoogleDesktopClient&, const GoogleDesktopClient&) = default;
};

struct AppAuthConfig {
  std::optional<std::string> google_server_client_id;         // "googleServerClientId"
  std::optional<std::string> integrity_cloud_project_number;  // "integrityCloudProjectNumber"
  std::optional<GoogleDesktopClient> google_desktop;          // "googleDesktop"
  friend bool operator==(const AppAuthConfig&, const AppAuthConfig&) = default;
};

}  // namespace qv::account

namespace qv::json {
template <>
struct Codec<qv::account::GoogleDesktopClient> {
  static Result<qv::account::GoogleDesktopClient> read(const Value& v);
};
template <>
struct Codec<qv::account::AppAuthConfig> {
  static Result<qv::account::AppAuthConfig> read(const Value& v);
};
}  // namespace qv::json
