#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "../account/code_flows.hpp"
#include "qv/base/result.hpp"

namespace qv::local_service {

// Why a browser sign-in code was not taken.
enum class BrowserCodeRefusal {
  Unknown,       // never issued
  Used,          // exchanged before ("CODE_USED")
  Expired,       // older than the lifetime ("CODE_EXPIRED")
  WrongVerifier  // SHA-256 of the verifier is not the code's challenge
};

// The one-time codes the website hands the app after a sign-in in the browser (the Apple page,
// the website's sign-in pages), each bound to the PKCE challenge the app sent and to the account
// that signed in. The app trades a code with its verifier at "/api/app/auth/browser/exchange".
// The website's pages hold a reference to the service's one instance. Thread-safe.
class BrowserCodes {
 public:
  explicit BrowserCodes(std::chrono::seconds lifetime = std::chrono::seconds(600))
      : lifetime_(lifetime) {}

  // A fresh random code for `challenge` (base64url of SHA-256 of the verifier, no padding) and
  // the account `email` (made at the exchange when the service does not know it yet).
  std::string issue_browser_code(std::string challenge, std::string email);

  // The code's account when `verifier` matches its challenge and the code is neither used nor
  // expired. A matching exchange uses the code up; a wrong verifier leaves it as it was.
  Result<std::string, BrowserCodeRefusal> redeem(const std::string& code,
                                                 const std::string& verifier);

  // Moves this store's clock forward (codes expire without waiting).
  void advance_clock(std::chrono::seconds by);

 private:
  struct Issued {
    std::string challenge;
    std::string email;
    AccountClock::time_point issued;
    bool used = false;
  };

  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  AccountClock::duration offset_{};
  std::map<std::string, Issued, std::less<>> codes_;
};

}  // namespace qv::local_service
