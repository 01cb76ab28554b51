#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qv::api::app_auth {

// `n` bytes from the system's random source, in the URL-safe Base64 alphabet without
// padding (32 bytes give 43 characters). A failing random source ends the program.
std::string random_token(std::size_t n);

// The proof-key pair of a browser sign-in (RFC 7636, method S256). The challenge is always
// derived from the verifier. The verifier is a secret: the debug form hides it.
class Pkce {
 public:
  static constexpr std::string_view kMethod = "S256";

  // A new random pair: a verifier of 32 random bytes (43 characters) and its challenge.
  Pkce();

  // The pair of `verifier` (kept unchanged) and its challenge: the SHA-256 of the
  // verifier's bytes in URL-safe Base64 without padding (43 characters).
  static Pkce from_verifier(std::string verifier);

  const std::string& verifier() const { return verifier_; }
  const std::string& challenge() const { return challenge_; }

  friend bool operator==(const Pkce&, const Pkce&) = default;

 private:
  Pkce(std::string verifier, std::string challenge)
      : verifier_(std::move(verifier)), challenge_(std::move(challenge)) {}

  std::string verifier_;
  std::string challenge_;
};

}  // namespace qv::api::app_auth

template <>
struct fmt::formatter<qv::api::app_auth::Pkce> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::api::app_auth::Pkce& pkce, FormatContext& context) const {
    return fmt::format_to(context.out(), "Pkce {{ verifier: <redacted>, challenge: {} }}",
                          pkce.challenge());
  }
};
