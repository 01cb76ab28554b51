#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "../account/account_api.hpp"
#include "../core/api_answer.hpp"
#include "../vpn/vpn_api.hpp"
#include "qv/local_service/website_sign_in.hpp"

namespace qv::local_service {

// The app-auth endpoints of the Apple and Google sign-ins: "/api/app/auth/nonce" issues
// one-time nonces; "/apple" takes an Apple identity token whose "nonce" claim is the SHA-256
// (hex) of an issued nonce sent beside it; "/google" takes an ID token that Google's token
// endpoint issued for this service's desktop client with an issued nonce; "/social/complete"
// finishes the account with the name and the terms. Each nonce is taken once. Apple's tokens are
// read, not verified: a test's scripted sheet makes them. Thread-safe.
class SocialAuthApi {
 public:
  SocialAuthApi(AccountApi& accounts, const WebsiteSignIn& website)
      : accounts_(accounts), website_(website) {}

  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

  static constexpr std::chrono::seconds kNonceLifetime{600};

 private:
  ApiAnswer nonce();
  ApiAnswer apple(const AccountApi::Body& body);
  ApiAnswer google(const AccountApi::Body& body);
  ApiAnswer complete(const ApiCall& call, const AccountApi::Body& body);
  // Whether `nonce` was issued, is fresh and unused; uses it up.
  bool take_nonce(const std::string& nonce);

  AccountApi& accounts_;
  const WebsiteSignIn& website_;
  std::mutex mutex_;
  std::map<std::string, AccountClock::time_point, std::less<>> nonces_;  // unused, by nonce
};

}  // namespace qv::local_service
