#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/result.hpp"

namespace qv::local_service {

// The service's side of browser sign-ins that the website's pages hand their work to.
class BrowserSignIns {
 public:
  virtual ~BrowserSignIns() = default;
  // A one-time sign-in code for the account `email`, bound to the PKCE `challenge` (the
  // base64url SHA-256 of the app's verifier); an error text when none can be issued.
  virtual Result<std::string, std::string> issue_browser_code(const std::string& challenge,
                                                              const std::string& email) = 0;
  // The phone's answer to a QR sign-in code; false when no pending code is `code`.
  virtual bool approve_qr(const std::string& code) = 0;
  virtual bool deny_qr(const std::string& code) = 0;
};

// What the website's Apple page does after the user's click.
enum class AppleReturn {
  Loopback,  // 302 to the app's loopback address with the code and the state
  Link,      // a page with a "vpnapp://auth/app?code=" link
  Both,      // a page with that link and a link to the loopback address, for one code
  Error,     // 302 to the loopback address with Apple's error text and the state
};

struct AppleScript {
  AppleReturn way = AppleReturn::Loopback;
  std::string error = "user_cancelled_authorize";  // for AppleReturn::Error
};

// What Google's token endpoint answers to a request that passes its checks.
enum class GoogleTokenScript {
  IdToken,      // tokens with an "id_token"
  NoIdToken,    // tokens without one
  LongRefusal,  // 400 with a JSON body of well over 200 characters
};

// Who Google says signed in, for an ID token its token endpoint issued.
struct GoogleIdentity {
  std::string subject;
  std::string email;
  std::string audience;  // the client id
  std::string nonce;     // the authorization request's, "" when it had none
};

// The website's sign-in pages ("/api/auth/oauth/apple", "/signin", "/signup", the QR phone page
// "/qr/<code>") and Google's authorization and token endpoints (for the hosts
// accounts.google.com and oauth2.googleapis.com). Thread-safe.
class WebsiteSignIn {
 public:
  static constexpr const char* kGoogleAuthorizationHost = "accounts.google.com";
  static constexpr const char* kGoogleAuthorizationPath = "/o/oauth2/v2/auth";
  static constexpr const char* kGoogleTokenHost = "oauth2.googleapis.com";
  static constexpr const char* kGoogleTokenPath = "/token";

  virtual ~WebsiteSignIn() = default;

  // Where codes come from and QR answers go; without it those pages answer 503.
  virtual void use_browser_sign_ins(std::shared_ptr<BrowserSignIns> sign_ins) = 0;
  // The Apple page's next click (queued; without a script: AppleReturn::Loopback).
  virtual void script_apple(AppleScript script) = 0;
  // The token endpoint's next request that passes its checks (queued; default IdToken).
  virtual void script_google_token(GoogleTokenScript script) = 0;
  // The address Google's consent page offers (at start "google.user@gmail.test").
  virtual void set_google_account(std::string email) = 0;
  // The identity behind an ID token the token endpoint issued; none for any other text.
  virtual std::optional<GoogleIdentity> google_identity(const std::string& id_token) const = 0;
};

}  // namespace qv::local_service
