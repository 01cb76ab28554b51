#pragma once

// The account state of the desktop app: the website client and what it needs to run, and the
// cells of the sign-in, each behind its own lock held only for one copy or swap, never across
// an await or a keychain call, and never together with another.

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/account/app_auth_config.hpp"
#include "qv/account/device_info.hpp"
#include "qv/account/done_flag.hpp"
#include "qv/account/token.hpp"
#include "qv/api/app_auth_pkce.hpp"
#include "qv/api/website_client.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/keychain/user_keychain.hpp"

namespace qv::account {

// Why the app signed out; written "device_removed" or "session_ended".
enum class SignOutReason { DeviceRemoved, SessionEnded };
std::string_view sign_out_reason_name(SignOutReason reason);

// The profile details last fetched from the website.
struct Details {
  std::optional<std::string> full_name;
  std::optional<std::string> plan_name;
  friend bool operator==(const Details&, const Details&) = default;
};

// The one pending browser-based sign-in attempt (QR code, Google or Apple).
struct BrowserAttempts {
  struct Pending {
    std::optional<std::string> id;
    DoneWriter done;
  };
  std::optional<Pending> pending;
  // Attempt ids cancelled before their start, oldest first, at most kMaxCancelledEarly.
  std::deque<std::string> cancelled_early;
  static constexpr std::size_t kMaxCancelledEarly = 16;
};

// The pending Apple sign-in in the browser.
struct AppleBrowserSignIn {
  api::app_auth::Pkce pkce;
  base::Clock::Instant started;
  DoneWriter done;
};

// The website sign-in page the app opened: when, and the state its token link must carry.
struct WebsiteSignIn {
  base::Clock::Instant opened;
  std::string state;
};

// Google's OAuth 2.0 endpoints for the desktop sign-in.
struct GoogleEndpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
};

// What the account state runs on. Every reference outlives the Account.
struct AccountServices {
  api::WebsiteClient website;
  // Runs the blocking HTTP exchanges.
  asio::thread_pool& blocking;
  keychain::UserKeychain& keychain;
  base::WallClock& wall_clock;
  base::Clock& clock;
  const DeviceFactsSource& device;
  std::string deep_link_scheme = "vpnapp";
  GoogleEndpoints google{};
};

class Account {
 public:
  explicit Account(AccountServices services) : services_(std::move(services)) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const api::WebsiteClient& website() const { return services_.website; }
  asio::thread_pool& blocking() const { return services_.blocking; }
  keychain::UserKeychain& keychain() const { return services_.keychain; }
  base::Clock& clock() const { return services_.clock; }
  const std::string& deep_link_scheme() const { return services_.deep_link_scheme; }
  const GoogleEndpoints& google() const { return services_.google; }
  // Whole seconds since 1970; a wall clock before 1970 ends the process.
  std::uint64_t unix_now() const;
  // This computer's description, made afresh.
  DeviceInfo device_info() const { return DeviceInfo::current(services_.device.facts()); }

  // ---- "session lock" ----
  // A copy of the session; none when signed out.
  std::optional<Session> session() const;
  // A copy of the session's token; none when signed out.
  std::optional<base::SecureString> token() const;
  // Puts `session` in place of the current one and gives the one it replaced.
  std::optional<Session> replace_session(std::optional<Session> session);

  // ---- "details lock" ----
  std::optional<Details> details() const;
  // Replaces the cached details; marks them changed when the name or the plan name differs.
  void set_details(std::optional<Details> details);
  // Forgets the cached details without marking them changed.
  void forget_details();
  // Whether the details changed since the last call (taken and cleared at once).
  bool take_details_changed() { return details_changed_.exchange(false); }

  // ---- "reason lock" ----
  std::optional<SignOutReason> sign_out_reason() const;
  void set_sign_out_reason(std::optional<SignOutReason> reason);
  // Takes the reason, leaving none.
  std::optional<SignOutReason> take_sign_out_reason();

  // ---- "browser sign-in lock" ----
  // Notes that the website's sign-in page is being opened now, with a new random state that the
  // page's token link must bring back; gives the state.
  std::string begin_website_sign_in();
  // Takes the open website sign-in, leaving none.
  std::optional<WebsiteSignIn> take_browser_sign_in();

  // ---- "browser lock" ----
  template <class F>
  auto with_browser_attempts(F&& f) {
    std::lock_guard lock(browser_mutex_);
    return f(browser_attempts_);
  }

  // ---- "used codes lock" ----
  // False when `code` was used already; otherwise notes it (keeping the newest 8).
  bool claim_code(const std::string& code);
  void release_code(const std::string& code);
  bool is_code_used(const std::string& code) const;
  void clear_used_codes();

  // ---- "apple lock" ----
  template <class F>
  auto with_apple(F&& f) {
    std::lock_guard lock(apple_mutex_);
    return f(apple_);
  }

  // ---- "config lock" ----
  std::optional<AppAuthConfig> config() const;
  void set_config(std::optional<AppAuthConfig> config);

  static constexpr std::size_t kMaxUsedCodes = 8;

 private:
  AccountServices services_;

  mutable std::mutex session_mutex_;
  std::optional<Session> session_;

  mutable std::mutex details_mutex_;
  std::optional<Details> details_;
  std::atomic<bool> details_changed_{false};

  mutable std::mutex reason_mutex_;
  std::optional<SignOutReason> sign_out_reason_;

  mutable std::mutex browser_sign_in_mutex_;
  std::optional<WebsiteSignIn> browser_sign_in_;

  std::mutex browser_mutex_;
  BrowserAttempts browser_attempts_;

  mutable std::mutex used_codes_mutex_;
  std::vector<std::string> used_codes_;

  std::mutex apple_mutex_;
  std::optional<AppleBrowserSignIn> apple_;

  mutable std::mutex config_mutex_;
  std::optional<AppAuthConfig> config_;
};

}  // namespace qv::account
