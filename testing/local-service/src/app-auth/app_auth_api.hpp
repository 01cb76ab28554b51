#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "../account/account_api.hpp"
#include "../core/api_answer.hpp"
#include "../vpn/vpn_api.hpp"
#include "browser_codes.hpp"

namespace qv::local_service {

// The app-auth endpoints of the sign-ins that are proven outside the app: the browser code
// exchange and the QR code a phone approves (the website's page "/qr/<userCode>" hands the
// phone's answer to approve_qr or deny_qr). They end through the account side's sign-in.
// Thread-safe.
class AppAuthApi {
 public:
  // `website` gives the website's base address (for the phone's page).
  AppAuthApi(AccountApi& accounts, BrowserCodes& codes, std::function<std::string()> website)
      : accounts_(accounts), codes_(codes), website_(std::move(website)) {}

  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

  // The phone's answer to a pending QR code; false when no pending code has `user_code`.
  bool approve_qr(const std::string& user_code, const std::string& email);
  bool deny_qr(const std::string& user_code);
  void advance_clock(std::chrono::seconds by);

  static constexpr std::chrono::seconds kQrLifetime{300};
  static constexpr int kQrInterval = 3;

 private:
  struct QrCode {
    enum class State { Pending, Approved, Denied };
    std::string challenge;
    std::string poll_token;
    State state = State::Pending;
    std::string email;
    std::string browser_code;  // issued at the first poll after the approval
    AccountClock::time_point issued;
  };

  ApiAnswer browser_exchange(const AccountApi::Body& body);
  ApiAnswer qr_start(const AccountApi::Body& body);
  ApiAnswer qr_poll(const AccountApi::Body& body);

  AccountApi& accounts_;
  BrowserCodes& codes_;
  std::function<std::string()> website_;
  std::mutex mutex_;
  AccountClock::duration offset_{};
  std::map<std::string, QrCode, std::less<>> qr_codes_;  // by user code
};

}  // namespace qv::local_service
