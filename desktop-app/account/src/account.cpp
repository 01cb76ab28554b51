/*
 * Keeps the account's changing state in cells, with a mutex for each group of data. The getters
 * return copies and the setters replace whole values, so no caller holds a reference into a cell
 * after its lock is gone. No method here takes two locks, so there is no lock order to keep, but
 * two calls in a row are not one atomic step. Where a check and a change must go together, as in
 * claim_code or the take methods, one method does both under one lock.
 */
#include "qv/account/account.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::account {

std::string_view sign_out_reason_name(SignOutReason reason) {
  return reason == SignOutReason::DeviceRemoved ? "device_removed" : "session_ended";
}

// Never returns 0: a clock that reads 0 ends the process, so callers need no failure path for the
// time.
std::uint64_t Account::unix_now() const {
  const std::uint64_t now = services_.wall_clock.unix_seconds();
  if (now == 0) {
    std::fputs("fatal: clock after 1970\n", stderr);
    std::abort();
  }
  return now;
}

std::optional<Session> Account::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::optional<base::SecureString> Account::token() const {
  std::lock_guard lock(session_mutex_);
  if (!session_) return std::nullopt;
  return session_->token;
}

// After the swap the parameter holds the old session, which goes back to the caller. Passing none
// therefore takes the session out in one step.
std::optional<Session> Account::replace_session(std::optional<Session> session) {
  std::lock_guard lock(session_mutex_);
  std::swap(session_, session);
  return session;
}

std::optional<Details> Account::details() const {
  std::lock_guard lock(details_mutex_);
  return details_;
}

void Account::set_details(std::optional<Details> details) {
  std::lock_guard lock(details_mutex_);
  const auto name = [](const std::optional<Details>& d) { return d ? d->full_name : std::nullopt; };
  const auto plan = [](const std::optional<Details>& d) { return d ? d->plan_name : std::nullopt; };
  // Only a different name or plan raises the flag, so reading the same profile again causes no
  // announcement. The flag is not lowered here.
  if (name(details_) != name(details) || plan(details_) != plan(details)) {
    details_changed_.store(true);
  }
  details_ = std::move(details);
}

// Unlike set_details with none, this leaves the change flag alone.
void Account::forget_details() {
  std::lock_guard lock(details_mutex_);
  details_.reset();
}

std::optional<SignOutReason> Account::sign_out_reason() const {
  std::lock_guard lock(reason_mutex_);
  return sign_out_reason_;
}

void Account::set_sign_out_reason(std::optional<SignOutReason> reason) {
  std::lock_guard lock(reason_mutex_);
  sign_out_reason_ = reason;
}

std::optional<SignOutReason> Account::take_sign_out_reason() {
  std::lock_guard lock(reason_mutex_);
  return std::exchange(sign_out_reason_, std::nullopt);
}

std::string Account::begin_website_sign_in() {
  WebsiteSignIn opened{clock().now(), api::app_auth::random_token(24)};
  std::string state = opened.state;
  std::lock_guard lock(browser_sign_in_mutex_);
  browser_sign_in_ = std::move(opened);
  return state;
}

std::optional<WebsiteSignIn> Account::take_browser_sign_in() {
  std::lock_guard lock(browser_sign_in_mutex_);
  return std::exchange(browser_sign_in_, std::nullopt);
}

// The search and the insertion share one lock, so of two flows that bring the same code only one
// gets true.
bool Account::claim_code(const std::string& code) {
  std::lock_guard lock(used_codes_mutex_);
  if (std::ranges::find(used_codes_, code) != used_codes_.end()) return false;
  used_codes_.push_back(code);
  if (used_codes_.size() > kMaxUsedCodes) {
    // The oldest codes stand at the front and go first. One claim adds one code, so a full list
    // loses one.
    used_codes_.erase(used_codes_.begin(),
                      used_codes_.begin() + static_cast<long>(used_codes_.size() - kMaxUsedCodes));
  }
  return true;
}

bool Account::is_code_used(const std::string& code) const {
  std::lock_guard lock(used_codes_mutex_);
  return std::ranges::find(used_codes_, code) != used_codes_.end();
}

void Account::release_code(const std::string& code) {
  std::lock_guard lock(used_codes_mutex_);
  std::erase(used_codes_, code);
}

void Account::clear_used_codes() {
  std::lock_guard lock(used_codes_mutex_);
  used_codes_.clear();
}

std::optional<AppAuthConfig> Account::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void Account::set_config(std::optional<AppAuthConfig> config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

}  // namespace qv::account
