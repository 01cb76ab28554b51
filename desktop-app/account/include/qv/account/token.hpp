#pragma once

// The sign-in token: its claims and how they are read. The signature is not examined here; the
// service judges it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/account/app_error.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/json/codec.hpp"

namespace qv::account {

// The JSON object in the token's payload.
struct Claims {
  std::string user_id;                   // "userId"
  std::string email;                     // "email"
  std::string device_fingerprint;        // "deviceFingerprint"
  std::string type;                      // "type": only "desktop" is accepted
  std::uint64_t exp = 0;                 // expiry, seconds since 1970
  std::optional<std::string> plan_code;  // "planCode"
  friend bool operator==(const Claims&, const Claims&) = default;
};

// A token as received (a secret: never logged) and its claims.
struct Session {
  base::SecureString token;
  Claims claims;
};

// A token's session: the payload after the first "." (up to the next one) read as unpadded
// base64url JSON claims of a "desktop" token. Failures are InvalidToken "not a JWT",
// "payload: {}", "claims: {}" or "a {} token, not a desktop one".
Result<Session, AppError> from_token(std::string_view token);

// How long after its expiry a token is still adopted.
inline constexpr std::uint64_t kExpiredTokenGraceSeconds = 2'592'000;  // 30 days

}  // namespace qv::account

namespace qv::json {
template <>
struct Codec<qv::account::Claims> {
  static Result<qv::account::Claims> read(const Value& v);
};
}  // namespace qv::json
