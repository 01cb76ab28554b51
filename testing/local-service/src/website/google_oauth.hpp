#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qv/local_service/website_sign_in.hpp"
#include "website_forms.hpp"

namespace qv::local_service {

// Google's OAuth 2.0 authorization endpoint (a consent page; 302 to the loopback redirect_uri
// with a code and the state, or error=access_denied) and token endpoint (the code single-use
// and bound to its client, redirect_uri and PKCE S256 challenge; an ID token naming the
// consenting address and the request's nonce). Thread-safe.
class GoogleOAuth {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kCodeLifetime{600};

  GoogleOAuth(std::string client_id, std::string client_secret);

  // The answer for Google's hosts; nullopt for other hosts.
  std::optional<WebsiteAnswer> answer(const WebsiteCall& call);

  void script_token(GoogleTokenScript script);
  void set_account(std::string email);
  std::optional<GoogleIdentity> identity(const std::string& id_token) const;

 private:
  struct Grant {
    std::string redirect_uri;
    std::string challenge;
    std::string nonce;
    std::string email;
    Clock::time_point expires;
  };

  WebsiteAnswer consent_page(const WebsiteCall& call) const;
  WebsiteAnswer decision(const WebsiteCall& call);
  WebsiteAnswer token(const WebsiteCall& call);

  const std::string client_id_;
  const std::string client_secret_;
  mutable std::mutex mutex_;
  std::string account_ = "google.user@gmail.test";
  std::deque<GoogleTokenScript> scripts_;
  std::map<std::string, Grant> grants_;               // by code; a code leaves at its first use
  std::map<std::string, GoogleIdentity> identities_;  // by ID token
};

}  // namespace qv::local_service
