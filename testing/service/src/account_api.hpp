#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account_book.hpp"
#include "code_flows.hpp"
#include "qv/testing/local_service.hpp"
#include "session_registry.hpp"
#include "sign_in_tickets.hpp"
#include "vpn_api.hpp"

namespace qv::testing {

// The service's account side: the app-auth endpoints ("/api/app/auth/..."): e-mail code and
// password sign-in, sign-up and terms, device-limit steps with device removal, refresh and the
// sign-in configuration. Seeded users, the mailbox, tickets and minted tokens live here.
// Thread-safe.
class AccountApi final : public SessionTokens {
 public:
  explicit AccountApi(AccountSettings settings);

  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

  void seed_user(SeededUser user);
  std::optional<std::string> mailbox_code(const std::string& email) const;
  void revoke_sessions(const std::string& email);
  void advance_clock(std::chrono::seconds by);

  TokenStanding standing(const std::string& token) const override;
  bool minted_any() const override;

 private:
  using Body = nlohmann::json;

  ApiAnswer email_start(const Body& body);
  ApiAnswer email_resend(const Body& body);
  ApiAnswer email_verify(const Body& body);
  ApiAnswer password(const Body& body);
  ApiAnswer signup_complete(const Body& body);
  ApiAnswer remove_device(const Body& body);
  ApiAnswer refresh(const std::string& authorization);
  ApiAnswer config() const;

  // These need `mutex_` held.
  AccountClock::time_point now() const { return AccountClock::now() + offset_; }
  // The step after a proven address: terms, device limit or signed in.
  ApiAnswer conclude(AccountUser& user, const SigningDevice& device);

  const AccountSettings settings_;
  const std::string google_client_secret_;

  mutable std::mutex mutex_;
  AccountClock::duration offset_{};
  AccountBook book_;
  CodeFlows flows_;
  SignInTickets tickets_;
  SessionRegistry sessions_;
};

}  // namespace qv::testing
