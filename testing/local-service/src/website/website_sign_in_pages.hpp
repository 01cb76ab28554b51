/*
 * Declares the object that answers the website's sign-in pages and hands calls for Google's hosts
 * to a GoogleOAuth member. HTTP requests enter through serve, which translates them for answer;
 * the overrides set up what later requests will meet.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "../account/account_api.hpp"
#include "google_oauth.hpp"
#include "qv/local_service/website_sign_in.hpp"
#include "website_forms.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qv::local_service {

// The website's sign-in pages and Google's endpoints (WebsiteSignIn), answering on the service's
// server. Thread-safe.
class WebsiteSignInPages final : public WebsiteSignIn {
 public:
  explicit WebsiteSignInPages(AccountApi& accounts);

  // Answers a request for one of its pages or hosts; false (nothing written) for any other.
  bool serve(const httplib::Request& request, httplib::Response& response);
  // Works without httplib types; nullopt means that the call belongs to none of the pages or
  // hosts.
  std::optional<WebsiteAnswer> answer(const WebsiteCall& call);

  void use_browser_sign_ins(std::shared_ptr<BrowserSignIns> sign_ins) override;
  void script_apple(AppleScript script) override;
  void script_google_token(GoogleTokenScript script) override { google_.script_token(script); }
  void set_google_account(std::string email) override { google_.set_account(std::move(email)); }
  std::optional<GoogleIdentity> google_identity(const std::string& id_token) const override {
    return google_.identity(id_token);
  }

 private:
  WebsiteAnswer apple_page(const WebsiteCall& call) const;
  WebsiteAnswer apple_return(const WebsiteCall& call);
  WebsiteAnswer account_form(const WebsiteCall& call, bool sign_up, const std::string& problem = {},
                             int status = 200) const;
  WebsiteAnswer account_done(const WebsiteCall& call, bool sign_up);
  std::optional<WebsiteAnswer> qr_page(const WebsiteCall& call);
  // Returns a shared copy taken under mutex_, so the caller can use it after the lock is gone.
  std::shared_ptr<BrowserSignIns> sign_ins() const;

  // A reference, so the AccountApi must outlive this object.
  AccountApi& accounts_;
  GoogleOAuth google_;
  // Guards sign_ins_ and apple_scripts_; google_ has a mutex of its own.
  mutable std::mutex mutex_;
  std::shared_ptr<BrowserSignIns> sign_ins_;
  std::deque<AppleScript> apple_scripts_;
};

}  // namespace qv::local_service
