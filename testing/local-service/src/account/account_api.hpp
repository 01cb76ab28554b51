#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "../vpn/vpn_api.hpp"
#include "account_book.hpp"
#include "code_flows.hpp"
#include "qv/base/result.hpp"
#include "qv/local_service/local_service.hpp"
#include "session_registry.hpp"
#include "sign_in_tickets.hpp"

namespace qv::local_service {

inline constexpr std::string_view kGoogleDesktopClientId = "local-desktop.apps.quorvel.test";

// Why a website form refused: the HTTP status and the text the page shows.
struct WebsiteRefusal {
  int status;
  std::string text;
};

// The token of an "Authorization: Bearer" header (scheme in any case); "" otherwise.
std::string bearer_of(const std::string& authorization);

// The service's account side: the app-auth endpoints ("/api/app/auth/..."): e-mail code and
// password sign-in, sign-up and terms, device-limit steps with device removal, refresh and the
// sign-in configuration; and the desktop app's account calls beside them (sign-out, device
// status, profile; desktop_account.cpp). Seeded users, the mailbox, tickets and minted tokens live
// here. Thread-safe.
class AccountApi final : public SessionTokens {
 public:
  using Body = nlohmann::json;

  explicit AccountApi(AccountSettings settings);

  // The answer to a call on one of its paths; nullopt for any other path.
  std::optional<ApiAnswer> answer(const ApiCall& call);

  void seed_user(SeededUser user);
  std::optional<std::string> mailbox_code(const std::string& email) const;
  void revoke_sessions(const std::string& email);
  void advance_clock(std::chrono::seconds by);
  void set_profile_plan(const std::string& email, std::optional<ProfilePlan> plan);
  bool remove_device(const std::string& email, const std::string& fingerprint);

  // The website's own sign-in and sign-up forms (website_accounts.cpp): a desktop token for
  // the device, or the refusal the form shows.
  Result<std::string, WebsiteRefusal> website_sign_in(const std::string& email,
                                                      const std::string& password,
                                                      const SigningDevice& device);
  Result<std::string, WebsiteRefusal> website_sign_up(const std::string& email,
                                                      const std::string& name,
                                                      const std::string& password,
                                                      const SigningDevice& device);
  // The Google client the sign-in configuration names.
  std::string google_client_id() const { return std::string(kGoogleDesktopClientId); }
  std::string google_client_secret() const { return google_client_secret_; }
  // Ends a sign-in the service proved elsewhere (a browser code, a phone's approval, a
  // provider's token) for `email`, on the "deviceInfo" of the app's request `body`: as the
  // e-mail sign-ins end (terms, device limit or signed in). An address not known yet gets an
  // account of its own, with the terms accepted.
  ApiAnswer sign_in_proven(const std::string& email, const Body& body);

  TokenStanding standing(const std::string& token) const override;
  bool minted_any() const override;

 private:
  ApiAnswer email_start(const Body& body);
  ApiAnswer email_resend(const Body& body);
  ApiAnswer email_verify(const Body& body);
  ApiAnswer password(const Body& body);
  ApiAnswer signup_complete(const Body& body);
  ApiAnswer remove_device(const Body& body);
  ApiAnswer refresh(const std::string& authorization);
  ApiAnswer config() const;
  // The desktop app's account calls outside "/api/app/auth/"; nullopt for other paths.
  std::optional<ApiAnswer> desktop_answer(const ApiCall& call);
  ApiAnswer desktop_sign_out(const Body& body);
  ApiAnswer device_status(const std::string& authorization);
  ApiAnswer profile_data(const std::string& authorization);

  // These need `mutex_` held.
  AccountClock::time_point now() const { return AccountClock::now() + offset_; }
  // The step after a proven address: terms, device limit or signed in.
  ApiAnswer conclude(AccountUser& user, const SigningDevice& device);
  // The token of a concluded sign-in, or why the website cannot finish it.
  static Result<std::string, WebsiteRefusal> website_token(const ApiAnswer& concluded);

  const AccountSettings settings_;
  const std::string google_client_secret_;

  mutable std::mutex mutex_;
  AccountClock::duration offset_{};
  AccountBook book_;
  CodeFlows flows_;
  SignInTickets tickets_;
  SessionRegistry sessions_;
};

}  // namespace qv::local_service
