#pragma once

#include <optional>

#include "account_api.hpp"
#include "api_answer.hpp"
#include "browser_codes.hpp"
#include "vpn_api.hpp"

namespace qv::testing {

// The app-auth endpoints of the sign-ins that are proven outside the app: the browser code
// exchange. They end through the account side's sign-in. Thread-safe.
class AppAuthApi {
 public:
  AppAuthApi(AccountApi& accounts, BrowserCodes& codes) : accounts_(accounts), codes_(codes) {}

  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

 private:
  ApiAnswer browser_exchange(const AccountApi::Body& body);

  AccountApi& accounts_;
  BrowserCodes& codes_;
};

}  // namespace qv::testing
